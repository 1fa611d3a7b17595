// Hidden windows bound to a handler, synchronous sends and the main thread's
// message dispatch. Windows build: real (message-only) windows of the
// creating thread. Native build: in-process handles whose messages are
// dispatched on the main thread.
#pragma once
#include <exception>
#include <functional>
// <chrono> itself cannot be compiled to GB2312 (its C++20 formatting holds a
// micro sign); the clock and duration types come with <mutex>.
#include <mutex>

#include "platform/types.h"

namespace platform {

using MessageHandler = std::function<LResult(unsigned msg, WParam wparam, LParam lparam)>;

// The first message number of the application's range (WM_USER).
constexpr unsigned kWmUser = 0x400;

// The one slot of the thread for an exception of a window procedure: keeps
// the first (the cause) until the dispatch that ran the procedure rethrows it.
void KeepWindowError(std::exception_ptr error) noexcept;
// Throws the kept exception, if any, emptying the slot.
void RethrowWindowError();

// The one hand-off from the system into a window procedure of ours. An
// exception cannot cross the system's frames: it goes to the slot and the
// procedure answers 0; SendMsg, ProcessMessages and the modal loops rethrow
// it once the system has returned to our code. (Natively no system frames
// lie between, and exceptions simply travel up.)
template <class F>
auto HandOff(F&& procedure) noexcept -> decltype(procedure())
{
    try {
        return procedure();
    } catch (...) {
        KeepWindowError(std::current_exception());
        return 0;
    }
}

// Owns one hidden window; the handler runs for every message of the
// application's range (kWmUser and above) sent or posted to it. System
// messages below that range get the system's default processing. Messages
// the handler does not handle should return 0. The window may be destroyed
// from inside its own handler: the handler stays alive until it returns.
class HiddenWindow {
public:
    explicit HiddenWindow(MessageHandler handler);  // throws OsError
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    Hwnd Handle() const { return handle_; }

private:
    Hwnd handle_ = 0;
    struct Impl;
    [[maybe_unused]] Impl* impl_ = nullptr;  // used by the Windows build only
};

// Runs the receiver's handler before returning. From a thread other than the
// window's, the window's thread runs it (natively: the main thread, through
// RunOnMainThread) while the caller waits. A window of 0, or one that no
// longer exists, delivers nothing and returns 0.
LResult SendMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam);

// True while a SendMsg of this thread delivers msg with this wparam. A
// receiver that reads wparam as the address of the sender's data takes it
// only then: a message posted, or sent by another thread or process, with
// the same number carries no address of ours.
bool IsOwnSendInProgress(unsigned msg, WParam wparam);

// Queues the message for the window's thread; false when it was not queued
// (no such window). A window destroyed before dispatch gets nothing.
bool PostMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam);

// Dispatches every pending message of the calling (main) thread, including
// those queued meanwhile, then returns.
void ProcessMessages();

// Blocks the main thread in its message loop until pred() is true,
// dispatching messages meanwhile (tests and the native run sequence use it).
void PumpMessagesUntil(const std::function<bool()>& pred);
// The same with a limit; false when pred() was still false after timeoutMs.
bool PumpMessagesUntil(const std::function<bool()>& pred, unsigned timeoutMs);

// Marks the calling thread as the main thread. Called once at start (tests:
// in their fixture); calling it again on the same thread changes nothing.
void InitMainThread();
bool IsMainThread();

// From any other thread: has the main thread run fn and waits until it has
// returned; an exception thrown by fn is rethrown here. On the main thread fn
// runs at once. The main thread runs it from whichever message loop is
// active (a modal dialog, a message box, ProcessMessages, the two calls
// below). Throws std::logic_error when no main thread was set.
void RunOnMainThread(const std::function<void()>& fn);

// On the main thread: runs only the pending RunOnMainThread calls (no other
// messages), waiting for more, until pred() is true or the deadline passes;
// true when pred() became true. Used where the main thread waits for a
// thread that may itself be waiting in RunOnMainThread. Elsewhere it only
// polls pred() until the deadline.
bool ServeMainThreadCallsUntil(const std::function<bool()>& pred,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace platform
