/*
 * An auto-reset event: Set raises a flag under mutex_ and wakes one waiter, and each successful
 * wait lowers the flag again, so Sets made before any wait release just one wait.
 */
#include "platform/event.h"

namespace platform {

void AutoResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    cond_.notify_one();
}

void AutoResetEvent::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return set_; });
    set_ = false;
}

bool AutoResetEvent::WaitFor(unsigned timeoutMs)
{
    return WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool AutoResetEvent::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the flag is still down, so nothing is cleared.
    if (!cond_.wait_until(lock, deadline, [this] { return set_; })) {
        return false;
    }
    set_ = false;
    return true;
}

}  // namespace platform
