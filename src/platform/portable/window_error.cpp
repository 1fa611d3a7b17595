#include <exception>
#include <utility>

#include "platform/window.h"

namespace platform {

namespace {

thread_local std::exception_ptr t_windowError;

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

}  // namespace platform
