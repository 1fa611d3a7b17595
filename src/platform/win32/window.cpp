// Hidden windows are message-only windows of one class; the handler lives in
// a shared pointer reached through GWLP_USERDATA. RunOnMainThread posts a
// private message to a hidden window of the main thread and waits on an
// event, so whichever loop runs there (a modal dialog, a message box,
// ProcessMessages) dispatches it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "../portable/internal.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/window.h"

namespace platform {

namespace {

// Every hidden window has this one class, which is also how SendMsg tells a hidden window from any
// other.
const wchar_t kClassName[] = L"UpdateHiddenWindow";
// A private message that carries a Call pointer in lParam to the main thread's call window.
constexpr UINT kRunCall = WM_APP + 0x100;

struct WindowData {
    std::shared_ptr<MessageHandler> handler;
};

// Finds its WindowData through GWLP_USERDATA. Until WM_NCCREATE stores it, and after the
// destructor clears it, every message goes to DefWindowProcW, as do messages below kWmUser.
LRESULT CALLBACK HiddenProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    const auto* data = reinterpret_cast<const WindowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (data == nullptr || msg < kWmUser) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // The copy keeps the handler alive if it destroys its own window.
    const std::shared_ptr<MessageHandler> handler = data->handler;
    return HandOff([&] { return (*handler)(msg, wp, static_cast<LParam>(lp)); });
}

// Registers the class once per process, and a class that is already registered counts as success.
// A failure is kept, so every later call throws it again instead of retrying.
void RegisterHiddenClass()
{
    static std::once_flag once;
    static DWORD error = 0;
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = HiddenProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClassName;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            error = GetLastError();
        }
    });
    if (error != 0) {
        throw OsError("RegisterClassExW: " + ErrorText(error), error);
    }
}

// Lives on the posting thread's stack. fn and the object stay valid because RunOnMainThread waits
// on done before it returns.
struct Call {
    const std::function<void()>* fn;
    std::exception_ptr error;
    AutoResetEvent done;
};

std::atomic<DWORD> g_mainThreadId{0};
std::atomic<HWND> g_mainWindow{nullptr};
// The main thread's call window; made once and kept for the process.
HiddenWindow* g_callWindow = nullptr;

// Runs on the main thread. An exception is stored in the Call instead of escaping the window
// procedure, and done is set after that, so the waiting thread finds the error.
LResult RunCall(unsigned msg, WParam, LParam lp)
{
    if (msg != kRunCall) {
        return 0;
    }
    auto* call = reinterpret_cast<Call*>(lp);
    try {
        (*call->fn)();
    } catch (...) {
        call->error = std::current_exception();
    }
    call->done.Set();
    return 0;
}

bool OwnedByThisThread(HWND wnd) { return GetWindowThreadProcessId(wnd, nullptr) == GetCurrentThreadId(); }

bool IsHiddenWindow(HWND wnd)
{
    wchar_t name[64];
    return GetClassNameW(wnd, name, 64) > 0 && lstrcmpW(name, kClassName) == 0;
}

}  // namespace

struct HiddenWindow::Impl {
    WindowData data;
};

// Impl is allocated before the window because WM_NCCREATE, sent inside CreateWindowExW, stores the
// address of impl_->data. On failure Impl is freed again before the throw.
HiddenWindow::HiddenWindow(MessageHandler handler)
{
    RegisterHiddenClass();
    impl_ = new Impl{{std::make_shared<MessageHandler>(std::move(handler))}};
    HWND h = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                             &impl_->data);
    if (h == nullptr) {
        const DWORD code = GetLastError();
        delete impl_;
        impl_ = nullptr;
        throw OsError("CreateWindowExW: " + ErrorText(code), code);
    }
    handle_ = reinterpret_cast<Hwnd>(h);
}

// GWLP_USERDATA is cleared before DestroyWindow so that messages sent during destruction reach
// DefWindowProcW, not a handler that is about to be deleted.
HiddenWindow::~HiddenWindow()
{
    HWND h = reinterpret_cast<HWND>(handle_);
    SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    DestroyWindow(h);
    delete impl_;
}

// Returns 0 for a null or already destroyed window.
LResult SendMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam)
{
    HWND h = reinterpret_cast<HWND>(wnd);
    if (h == nullptr || !IsWindow(h)) {
        return 0;
    }
    // A send from another thread to the main thread's hidden window runs as a main-thread call.
    // Inside that call SendMsg is on the owning thread and takes the direct path.
    if (!OwnedByThisThread(h) && IsHiddenWindow(h) &&
        GetWindowThreadProcessId(h, nullptr) == g_mainThreadId.load()) {
        // Through the main thread's call, so that its exceptions reach us.
        LResult result = 0;
        RunOnMainThread([&] { result = SendMsg(wnd, msg, wparam, lparam); });
        return result;
    }
    LResult r = 0;
    {
        const detail::OwnSend own(msg, wparam);
        r = SendMessageW(h, msg, wparam, lparam);
    }
    RethrowWindowError();
    return r;
}

bool PostMsg(Hwnd wnd, unsigned msg, WParam wparam, LParam lparam)
{
    HWND h = reinterpret_cast<HWND>(wnd);
    return h != nullptr && PostMessageW(h, msg, wparam, lparam) != 0;
}

void ProcessMessages()
{
    MSG m;
    // Drains what is queued now and returns when the queue is empty or WM_QUIT arrives.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));  // for the loop that owns the end
            break;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
        RethrowWindowError();
    }
}

bool PumpMessagesUntil(const std::function<bool()>& pred, unsigned timeoutMs)
{
    const DWORD start = GetTickCount();
    while (true) {
        ProcessMessages();
        if (pred()) {
            return true;
        }
        // Unsigned DWORD subtraction stays correct when the tick count wraps between start and
        // now.
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) {
            return false;
        }
        // Waits at most 5 ms, or the time left, and wakes early on any input. With timeoutMs 12
        // and 10 spent, it waits 2 ms.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(5, timeoutMs - spent), QS_ALLINPUT);
    }
}

void PumpMessagesUntil(const std::function<bool()>& pred)
{
    while (true) {
        ProcessMessages();
        if (pred()) {
            return;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

void InitMainThread()
{
    const DWORD self = GetCurrentThreadId();
    // A second call from the same thread does nothing. A call from another thread makes a new call
    // window and makes that thread the main one.
    if (g_mainThreadId.load() == self && g_mainWindow.load() != nullptr) {
        return;
    }
    // A window of an earlier main thread cannot be destroyed from here; it is
    // left to the end of the process.
    g_callWindow = new HiddenWindow(&RunCall);
    g_mainWindow = reinterpret_cast<HWND>(g_callWindow->Handle());
    g_mainThreadId = self;
}

bool IsMainThread() { return g_mainThreadId.load() == GetCurrentThreadId(); }

void RunOnMainThread(const std::function<void()>& fn)
{
    // On the main thread fn runs at once, because posting and then waiting there would wait on
    // itself.
    if (IsMainThread()) {
        fn();
        return;
    }
    HWND main = g_mainWindow.load();
    if (main == nullptr) {
        throw std::logic_error("RunOnMainThread: no main thread was set (InitMainThread)");
    }
    Call call{&fn, nullptr, AutoResetEvent()};
    if (!PostMessageW(main, kRunCall, 0, reinterpret_cast<LPARAM>(&call))) {
        const DWORD code = GetLastError();
        throw OsError("RunOnMainThread: PostMessageW: " + ErrorText(code), code);
    }
    // Waits until RunCall sets done, then rethrows on this thread whatever fn threw.
    call.done.Wait();
    if (call.error) {
        std::rethrow_exception(call.error);
    }
}

bool ServeMainThreadCallsUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline)
{
    const bool serve = IsMainThread();
    HWND main = g_mainWindow.load();
    while (true) {
        if (serve && main != nullptr) {
            MSG m;
            // Takes only kRunCall messages for the call window, so other queued input and paint
            // messages wait for the regular loop.
            while (PeekMessageW(&m, main, kRunCall, kRunCall, PM_REMOVE)) {
                DispatchMessageW(&m);
            }
        }
        // pred is checked before the deadline test, so a true pred is reported even when the
        // deadline has already passed.
        if (pred()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const DWORD wait = static_cast<DWORD>(left < 5 ? left : 5);
        // QS_POSTMESSAGE wakes the wait as soon as a call is posted. The wait lasts at most 5 ms,
        // so pred keeps being polled.
        if (serve) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_POSTMESSAGE);
        } else {
            Sleep(wait);
        }
    }
}

}  // namespace platform
