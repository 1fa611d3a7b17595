/*
 * Per-thread window state. KeepWindowError holds the first exception and drops any later ones
 * until RethrowWindowError clears it and throws it. Each OwnSend pushes its message and wparam for
 * its lifetime, so IsOwnSendInProgress can match a send under way at any nesting depth.
 */
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/window.h"

namespace platform {

namespace {

thread_local std::exception_ptr t_windowError;
// This thread's SendMsg calls under way, innermost last.
thread_local std::vector<std::pair<unsigned, WParam>> t_ownSends;

}  // namespace

void KeepWindowError(std::exception_ptr error) noexcept
{
    if (!t_windowError) {
        t_windowError = std::move(error);
    }
}

void RethrowWindowError()
{
    if (t_windowError) {
        std::exception_ptr e = std::exchange(t_windowError, nullptr);
        std::rethrow_exception(e);
    }
}

detail::OwnSend::OwnSend(unsigned msg, WParam wparam)
{
    t_ownSends.emplace_back(msg, wparam);
}

detail::OwnSend::~OwnSend()
{
    t_ownSends.pop_back();
}

bool IsOwnSendInProgress(unsigned msg, WParam wparam)
{
    return std::find(t_ownSends.begin(), t_ownSends.end(), std::make_pair(msg, wparam)) != t_ownSends.end();
}

}  // namespace platform
