// HeldProcess's ownership of what it holds; opening, watching and ending the
// process are the platform's.
#include <utility>

#include "internal.h"
#include "platform/process.h"

namespace platform {

HeldProcess::~HeldProcess()
{
    if (Held()) {
        detail::CloseHeldProcess(handle_);
    }
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept
{
    if (this != &other) {
        HeldProcess old(std::move(*this));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

bool HeldProcess::Held() const { return handle_ != -1; }

}  // namespace platform
