/*
 * Runs a thread's pump callback during long work or waits, at most once per interval by its clock.
 * Each ThreadPump pushes its State onto a per-thread chain headed by t_pump and pops it on
 * destruction. PumpIfDue, WaitPumped and RunPumped use the head unless it is already running. Time
 * spent inside pumps is summed per thread in t_pumpedMs, and WorkMs is the steady clock reading
 * less that sum.
 */
#include "platform/pump.h"

#include <condition_variable>
#include <exception>
#include <memory>
// <chrono> itself cannot be compiled to GB2312 (its C++20 formatting holds a
// micro sign); the clock and duration types come with <mutex>.
#include <mutex>
#include <thread>
#include <utility>

#include "platform/scope_exit.h"

namespace platform {

// last is the clock reading when the pump last finished or was created; previous is the pump this
// one hides.
struct ThreadPump::State {
    std::function<void()> pump;
    unsigned interval;
    MsClock clock;
    std::uint64_t last;
    bool running;
    State* previous;
};

namespace {

// The innermost ThreadPump of this thread, or null when there is none.
thread_local ThreadPump::State* t_pump = nullptr;
thread_local std::uint64_t t_pumpedMs = 0;

// The installed pump unless it is the one running now: what a handler does
// inside the pump waits plainly instead of pumping again.
ThreadPump::State* Usable()
{
    return t_pump != nullptr && !t_pump->running ? t_pump : nullptr;
}

void Run(ThreadPump::State& s)
{
    // Set first so that a handler inside pump() sees no usable pump and does not pump again.
    s.running = true;
    const std::uint64_t start = SteadyMs();
    // Runs even when pump() throws, so running is cleared and the time is still counted.
    const ScopeExit done([&s, start] {
        s.running = false;
        s.last = s.clock();
        t_pumpedMs += SteadyMs() - start;
    });
    s.pump();
}

}  // namespace

std::uint64_t SteadyMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

ThreadPump::ThreadPump(std::function<void()> pump, unsigned intervalMs, MsClock clock)
    : state_(new State{std::move(pump), intervalMs == 0 ? 1 : intervalMs, std::move(clock), 0, false, t_pump})
{
    state_->last = state_->clock();
    t_pump = state_;
}

ThreadPump::~ThreadPump()
{
    // Each pump restores the one it found, so pumps on a thread must end in reverse order of their
    // making.
    t_pump = state_->previous;
    delete state_;
}

std::uint64_t PumpedMs()
{
    return t_pumpedMs;
}

std::uint64_t WorkMs()
{
    return SteadyMs() - t_pumpedMs;
}

bool CanPump()
{
    return Usable() != nullptr;
}

void PumpIfDue()
{
    ThreadPump::State* s = Usable();
    // The unsigned difference of the pump's own clock readings since it last finished.
    if (s != nullptr && s->clock() - s->last >= s->interval) {
        Run(*s);
    }
}

bool WaitPumped(const std::function<bool(unsigned sliceMs)>& waitSlice, unsigned& leftMs)
{
    ThreadPump::State* s = Usable();
    // Without a pump, the steady clock measures the slices.
    const MsClock clock = s != nullptr ? s->clock : MsClock(SteadyMs);
    for (;;) {
        // Each slice is the interval, or what is left if that is less: interval 50 and leftMs 120
        // give slices of 50, 50 and 20, with a pump run after each slice that is not ready.
        const unsigned slice = s != nullptr && s->interval < leftMs ? s->interval : leftMs;
        const std::uint64_t start = clock();
        const bool ready = waitSlice(slice);
        const std::uint64_t spent = clock() - start;
        // leftMs falls by the time spent and never below 0.
        leftMs -= spent < leftMs ? static_cast<unsigned>(spent) : leftMs;
        if (ready) {
            return true;
        }
        // Without a pump, a single slice of leftMs is waited.
        if (s == nullptr || leftMs == 0) {
            return false;
        }
        Run(*s);
    }
}

bool RunPumped(std::function<void()> work, unsigned& leftMs)
{
    // With no usable pump, the work runs here and leftMs is not touched.
    if (!CanPump()) {
        work();
        return true;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared ownership lets the detached thread finish and write its result after this call has
    // timed out and returned.
    const auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->error = error;
        shared->done = true;
        shared->cond.notify_all();
    }).detach();
    const bool done = WaitPumped(
        [&shared](unsigned sliceMs) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            return shared->cond.wait_for(lock, std::chrono::milliseconds(sliceMs), [&shared] { return shared->done; });
        },
        leftMs);
    // On timeout the work keeps running on its thread, and its result and any exception are
    // dropped.
    if (!done) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->error) {
        // An exception from the work is raised again on the calling thread.
        std::rethrow_exception(shared->error);
    }
    return true;
}

}  // namespace platform
