// One owner per handle: sockets, files, processes, hooks, GDI objects, the
// system's own allocations. Never copied; moved, or given away with Take().
// The closer type says which value means "none" and how a handle goes:
//
//   struct FooClose {
//       static constexpr T Invalid();           // what an empty owner holds
//       static bool IsValid(T);                 // optional: when more than
//                                               // Invalid() means "none"
//       void operator()(T handle) const;        // gives a valid handle back
//   };
//
// A closer may carry state (the window a DC belongs to); it moves with its
// handle. A close leaves the thread's last system error as it was (see
// detail::SystemError below), so a failed call can still be asked why after
// its owners have gone. No system header is needed here.
#pragma once
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {

// The calling thread's last system error (GetLastError on Windows, errno
// natively) and setting it back; defined by each platform.
unsigned long SystemError() noexcept;
void RestoreSystemError(unsigned long code) noexcept;

}  // namespace detail

template <class T, class Close>
class Scoped {
public:
    constexpr Scoped() = default;
    constexpr explicit Scoped(T handle, Close close = Close()) noexcept(std::is_nothrow_move_constructible_v<Close>)
        : value_(handle), close_(std::move(close))
    {
    }
    ~Scoped() { Reset(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    Scoped(Scoped&& other) noexcept : value_(other.Take()), close_(std::move(other.close_)) {}
    Scoped& operator=(Scoped&& other) noexcept
    {
        if (this != &other) {
            // The old handle goes with the closer it came with.
            Reset(other.Take());
            close_ = std::move(other.close_);
        }
        return *this;
    }

    T Get() const noexcept { return value_; }
    bool IsValid() const noexcept { return Valid(value_); }

    // Gives the handle away: the caller closes it; this owner holds none.
    [[nodiscard]] T Take() noexcept { return std::exchange(value_, Close::Invalid()); }

    // Closes the handle held (when valid) and holds handle instead.
    void Reset(T handle = Close::Invalid()) noexcept
    {
        const T old = std::exchange(value_, handle);
        if (Valid(old)) {
            const unsigned long kept = detail::SystemError();
            close_(old);
            detail::RestoreSystemError(kept);
        }
    }

private:
    static bool Valid(T value) noexcept
    {
        if constexpr (requires { Close::IsValid(value); }) {
            return Close::IsValid(value);
        } else {
            return value != Close::Invalid();
        }
    }

    T value_ = Close::Invalid();
    [[no_unique_address]] Close close_{};
};

}  // namespace platform
