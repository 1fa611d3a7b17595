// Runs a callable when the scope ends, however it ends; Release() cancels it.
// The one guard for "undo this unless we got to the end" and "always do this
// on the way out", instead of a class or a flag pair for each.
#pragma once
#include <type_traits>
#include <utility>

namespace platform {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F AFn) noexcept(std::is_nothrow_move_constructible_v<F>) : FFn(std::move(AFn)) {}
    ~ScopeExit()
    {
        if (FActive) {
            FFn();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void Release() noexcept { FActive = false; }

private:
    F FFn;
    bool FActive = true;
};

}  // namespace platform
