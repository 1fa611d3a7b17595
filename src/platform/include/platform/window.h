// Hidden windows bound to a handler, synchronous sends and the main thread's
// message dispatch. Windows build: real windows of the calling thread.
// Native build: in-process handles dispatched on the main thread.
#pragma once
#include <functional>

#include "platform/types.h"

namespace platform {

using MessageHandler = std::function<LResult(unsigned msg, WParam wparam, LParam lparam)>;

// Owns one hidden window; the handler runs for every message sent or posted
// to it. Messages it does not handle should return 0.
class HiddenWindow {
public:
    explicit HiddenWindow(MessageHandler handler);
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    Hwnd Handle() const { return handle_; }

private:
    Hwnd handle_ = 0;
    struct Impl;
    Impl* impl_ = nullptr;
};

// Runs the receiver's handler before returning (same-thread send). A window
// of 0, or one that no longer exists, delivers nothing and returns 0.
LResult SendMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam);

// Queues the message for the window's thread; false when it was not queued.
bool PostMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam);

// Dispatches every pending message of the calling (main) thread, then returns.
void ProcessMessages();

// Blocks the main thread in its message loop until pred() is true, dispatching
// messages meanwhile (tests and the native run sequence use it).
void PumpMessagesUntil(const std::function<bool()>& pred);

// Marks the calling thread as the main thread. Called once at start.
void InitMainThread();
bool IsMainThread();

// From any other thread: has the main thread run fn and waits until it has
// returned; an exception thrown by fn is rethrown here. On the main thread fn
// runs at once. The main thread runs it from whichever message loop is
// active (a modal dialog, a message box, ProcessMessages).
void RunOnMainThread(const std::function<void()>& fn);

}  // namespace platform
