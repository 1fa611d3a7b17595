// An auto-reset event: Set() releases one waiter (or the next Wait() when
// nobody waits); several Set() calls without a wait in between count once.
#pragma once
#include <condition_variable>
// <chrono> itself cannot be compiled to GB2312 (its C++20 formatting holds a
// micro sign); the clock and duration types come with <mutex>.
#include <mutex>

namespace platform {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false) : set_(initiallySet) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void Set();
    // Waits until the event is set, then resets it.
    void Wait();
    // As Wait(), but gives up after timeoutMs; true when the event was set.
    bool WaitFor(unsigned timeoutMs);
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool set_;
};

}  // namespace platform
