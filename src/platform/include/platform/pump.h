// Keeping a thread's windows answering while that thread does long work.
// A thread installs a pump (ThreadPump) for the span of the work; the waits
// and long operations of the platform layer then call it: between slices of
// every socket wait, between pieces of a transfer or a file copy, and while
// a name lookup runs on a helper thread. Without a pump they behave exactly
// as plain blocking calls.
#pragma once
#include <cstdint>
#include <functional>

namespace platform {

// The longest the work goes without calling the pump.
constexpr unsigned kPumpIntervalMs = 50;

// Milliseconds of a monotonic clock.
using MsClock = std::function<std::uint64_t()>;
std::uint64_t SteadyMs();

// Installs pump for the calling thread for the object's life (the previous
// one comes back after). The pump must not throw unless the work is to end
// with that error. intervalMs and clock are for tests.
class ThreadPump {
public:
    explicit ThreadPump(std::function<void()> pump, unsigned intervalMs = kPumpIntervalMs, MsClock clock = SteadyMs);
    ~ThreadPump();
    ThreadPump(const ThreadPump&) = delete;
    ThreadPump& operator=(const ThreadPump&) = delete;

    struct State;

private:
    State* state_;
};

// Milliseconds of SteadyMs the calling thread has spent inside its pumps,
// counted as each run of a pump ends.
std::uint64_t PumpedMs();

// SteadyMs less PumpedMs: a clock of the calling thread's own work, for limits
// on how long work may take that a nested modal box must not trip. Work run
// from inside the pump sees it go on as usual.
std::uint64_t WorkMs();

// True when the calling thread has a pump that is not running right now.
bool CanPump();

// Runs the calling thread's pump when at least its interval has passed since
// it last ran. Used in loops that never wait (a fast transfer, a copy).
void PumpIfDue();

// Waits with waitSlice(ms) -> ready, for at most leftMs of waiting, which is
// reduced by the time spent waiting. With a pump the wait goes in slices of
// its interval and the pump runs between them; the time spent inside the
// pump (a nested modal box, say) is not counted. Without one: a single wait
// of leftMs. True when waitSlice reported ready.
bool WaitPumped(const std::function<bool(unsigned sliceMs)>& waitSlice, unsigned& leftMs);

// Runs work on a helper thread while the calling thread waits for it as
// WaitPumped does. False when leftMs ran out first: the work goes on alone,
// so it must own what it touches. An exception of the work is rethrown here.
// Without a pump the work runs on the calling thread.
bool RunPumped(std::function<void()> work, unsigned& leftMs);

}  // namespace platform
