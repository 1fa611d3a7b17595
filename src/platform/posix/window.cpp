// Native windows: in-process handles whose handlers run on the main thread.
// One queue of the main thread carries posted messages and RunOnMainThread
// calls; ProcessMessages and the pumps below drain it.
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "../portable/internal.h"
#include "platform/event.h"
#include "platform/window.h"

namespace platform {

namespace {

struct Window {
    MessageHandler handler;
};

std::mutex g_windowsMutex;
std::unordered_map<Hwnd, std::shared_ptr<Window>> g_windows;
// Handles are never reused, so a stale handle reaches nobody.
Hwnd g_nextHandle = 0x10000;

struct Task {
    bool isCall;  // a RunOnMainThread call, as opposed to a posted message
    std::function<void()> run;
};

std::mutex g_queueMutex;
std::condition_variable g_queueCond;
std::deque<Task> g_queue;
std::optional<std::thread::id> g_mainThread;

// Polling step of the pumps while they wait for a condition that other
// threads change without posting anything.
constexpr auto kPumpSlice = std::chrono::milliseconds(5);

std::shared_ptr<Window> FindWindow(Hwnd wnd)
{
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    const auto it = g_windows.find(wnd);
    return it == g_windows.end() ? nullptr : it->second;
}

LResult Dispatch(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam)
{
    if (msg < kWmUser) {
        return 0;  // system messages: the default processing does nothing here
    }
    // The shared pointer keeps the handler alive even if the window is
    // destroyed from inside it.
    const std::shared_ptr<Window> w = FindWindow(wnd);
    return w ? w->handler(msg, wparam, lparam) : 0;
}

void Enqueue(Task task)
{
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        g_queue.push_back(std::move(task));
    }
    g_queueCond.notify_all();
}

// Takes the first task (of any kind, or only calls); nothing when none waits.
std::optional<Task> TakeTask(bool callsOnly)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        if (!callsOnly || it->isCall) {
            Task t = std::move(*it);
            g_queue.erase(it);
            return t;
        }
    }
    return std::nullopt;
}

void WaitForTask(std::chrono::steady_clock::time_point until, bool callsOnly)
{
    std::unique_lock<std::mutex> lock(g_queueMutex);
    g_queueCond.wait_until(lock, until, [callsOnly] {
        for (const Task& t : g_queue) {
            if (!callsOnly || t.isCall) {
                return true;
            }
        }
        return false;
    });
}

bool HasMainThread()
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    return g_mainThread.has_value();
}

}  // namespace

struct HiddenWindow::Impl {};

HiddenWindow::HiddenWindow(MessageHandler handler)
{
    auto w = std::make_shared<Window>();
    w->handler = std::move(handler);
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    handle_ = g_nextHandle;
    g_nextHandle += 4;
    g_windows.emplace(handle_, std::move(w));
}

HiddenWindow::~HiddenWindow()
{
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    g_windows.erase(handle_);
}

LResult SendMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam)
{
    if (wnd == 0 || !FindWindow(wnd)) {
        return 0;
    }
    if (IsMainThread() || !HasMainThread()) {
        const detail::OwnSend own(msg, wparam);
        return Dispatch(wnd, msg, wparam, lparam);
    }
    LResult result = 0;
    RunOnMainThread([&] {
        const detail::OwnSend own(msg, wparam);
        result = Dispatch(wnd, msg, wparam, lparam);
    });
    return result;
}

bool PostMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam)
{
    if (wnd == 0 || !FindWindow(wnd)) {
        return false;
    }
    Enqueue({false, [=] { Dispatch(wnd, msg, wparam, lparam); }});
    return true;
}

void InitMainThread()
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_mainThread = std::this_thread::get_id();
}

bool IsMainThread()
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    return g_mainThread == std::this_thread::get_id();
}

void ProcessMessages()
{
    if (!IsMainThread()) {
        return;  // the queue belongs to the main thread
    }
    while (std::optional<Task> t = TakeTask(false)) {
        t->run();
        // A call of the worker's hands its end to the loop, as a window
        // procedure does in the Windows build.
        RethrowWindowError();
    }
}

bool PumpMessagesUntil(const std::function<bool()>& pred, unsigned timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        ProcessMessages();
        if (pred()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        WaitForTask(std::min(deadline, now + kPumpSlice), false);
    }
}

void PumpMessagesUntil(const std::function<bool()>& pred)
{
    while (true) {
        ProcessMessages();
        if (pred()) {
            return;
        }
        WaitForTask(std::chrono::steady_clock::now() + kPumpSlice, false);
    }
}

void RunOnMainThread(const std::function<void()>& fn)
{
    if (IsMainThread()) {
        fn();
        return;
    }
    if (!HasMainThread()) {
        throw std::logic_error("RunOnMainThread: no main thread was set (InitMainThread)");
    }
    struct Call {
        AutoResetEvent done;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    Enqueue({true, [call, &fn] {
                 try {
                     fn();
                 } catch (...) {
                     call->error = std::current_exception();
                 }
                 call->done.Set();
             }});
    call->done.Wait();
    if (call->error) {
        std::rethrow_exception(call->error);
    }
}

bool ServeMainThreadCallsUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline)
{
    const bool serve = IsMainThread();
    while (true) {
        if (serve) {
            while (std::optional<Task> t = TakeTask(true)) {
                t->run();
            }
        }
        if (pred()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto until = std::min(deadline, now + kPumpSlice);
        if (serve) {
            WaitForTask(until, true);
        } else {
            std::this_thread::sleep_until(until);
        }
    }
}

}  // namespace platform
