// Finds a dialog box by its caption, reads it and clicks one of its buttons,
// as a user would.
//
//   e2e_window box --caption TEXT [--pid PID] [--timeout MS] [--click ID] [--delay MS]
//   e2e_window watch --pid PID [--timeout MS]
//   e2e_window probe --caption TEXT --pid PID --seconds N [--limit MS] [--every MS]
//   e2e_window control --caption TEXT --pid PID --id ID [--timeout MS]
//                      [--wait-text TEXT] [--wait-enabled 0|1] [--click 1] [--read 0]
//
// control: finds the visible top-level window of any class with this caption,
// then its descendant with control id ID (0: the window itself); waits until
// its text equals --wait-text and its enabled state equals --wait-enabled
// (when given), prints "text=HEX", "enabled=0|1", "hwnd=N", and with --click
// 1 clicks it (BM_CLICK, not waiting for the click's work to end). With
// --read 0 it sends the control nothing before the click (no text is read or
// waited for), so that it does not wait for a program busy on its main
// thread. Status 0, 2 no such window or control in time, 4 the state did not
// come in time.
//
// probe: finds the visible top-level window as control does, then for N
// seconds sends it WM_NULL with SendMessageTimeout (SMTO_NORMAL, LIMIT ms,
// 1000 by default: what Windows allows before it calls a window "not
// responding"), one send every EVERY ms (100), and prints "probes=N",
// "failures=F" (sends not answered in time), "longest=MS" (the longest
// answer) and "gone=0|1" (the window went away meanwhile). Status 0, 2 no
// such window in time.
//
// TEXT is matched byte for byte in the ANSI code page (run with the same LANG
// as the program). Prints, once the box is there:
//   text=HEX       the bytes of the message (the Static with id 65535)
//   buttons=1,2    the ids of the buttons it has (IDOK = 1 ... IDCONTINUE = 11)
//   topmost=0|1
// then waits DELAY ms, clicks button ID with BM_CLICK (0: no click) and waits
// until the box is gone. Status: 0 done, 2 no such box in time, 3 the click
// did not close it, 64 usage.
#include "e2e_tool.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace {

// Asks ready every 50 ms until it says yes (true) or end has passed (false);
// it is asked once more when end has come.
template <typename Ready>
bool PollUntil(ULONGLONG end, Ready ready)
{
    for (;;) {
        if (ready()) {
            return true;
        }
        if (GetTickCount64() >= end) {
            return false;
        }
        Sleep(50);
    }
}

// One "--name value" option of a mode and where its value goes.
struct Option {
    const char* name;
    std::function<void(const std::string&)> take;
};

Option Text(const char* name, std::string& to)
{
    return {name, [&to](const std::string& v) { to = v; }};
}

Option Number(const char* name, DWORD& to)
{
    return {name, [&to](const std::string& v) { to = e2e::ToNumber(v); }};
}

Option Int(const char* name, int& to)
{
    return {name, [&to](const std::string& v) { to = static_cast<int>(e2e::ToNumber(v)); }};
}

Option Flag(const char* name, bool& to)
{
    return {name, [&to](const std::string& v) { to = e2e::ToNumber(v) != 0; }};
}

// The options after the mode's name; false (after saying which) at one the
// mode does not know.
bool ReadOptions(int argc, char** argv, std::initializer_list<Option> known)
{
    e2e::Options options(argc, argv, 2);
    std::string name, value;
    while (options.Next(name, value)) {
        const Option* option = nullptr;
        for (const Option& o : known) {
            if (name == o.name) {
                option = &o;
            }
        }
        if (option == nullptr) {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return false;
        }
        option->take(value);
    }
    return true;
}

struct Search {
    std::string caption;
    DWORD pid;
    HWND found;
    const char* cls = "#32770";  // nullptr: any class
};

std::string TextOf(HWND wnd)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(wnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return {};
    }
    std::vector<char> buffer(length + 1);
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(wnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, 5000, &copied)) {
        return {};
    }
    return std::string(buffer.data(), copied);
}

BOOL CALLBACK Visit(HWND wnd, LPARAM param)
{
    auto* search = reinterpret_cast<Search*>(param);
    char cls[64] = {};
    GetClassNameA(wnd, cls, sizeof cls);
    if (search->cls != nullptr && std::strcmp(cls, search->cls) != 0) {
        return TRUE;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (search->pid != 0 && pid != search->pid) {
        return TRUE;
    }
    char caption[512] = {};
    const int n = GetWindowTextA(wnd, caption, sizeof caption);
    if (search->caption != std::string(caption, n > 0 ? n : 0)) {
        return TRUE;
    }
    search->found = wnd;
    return FALSE;
}

HWND WaitForBox(const std::string& caption, DWORD pid, DWORD timeout, const char* cls = "#32770")
{
    HWND found = nullptr;
    PollUntil(GetTickCount64() + timeout, [&] {
        Search search{caption, pid, nullptr, cls};
        EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
        found = search.found != nullptr && IsWindowVisible(search.found) ? search.found : nullptr;
        return found != nullptr;
    });
    return found;
}

struct ChildSearch {
    int id;
    HWND found;
};

BOOL CALLBACK VisitChild(HWND wnd, LPARAM param)
{
    auto* search = reinterpret_cast<ChildSearch*>(param);
    if (GetDlgCtrlID(wnd) == search->id) {
        search->found = wnd;
        return FALSE;
    }
    return TRUE;
}

// The wizard's parts sit on pages inside the form: any depth.
HWND FindControl(HWND top, int id)
{
    if (id == 0) {
        return top;
    }
    ChildSearch search{id, nullptr};
    EnumChildWindows(top, VisitChild, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int Control(const std::string& caption, DWORD pid, int id, DWORD timeout, const std::string* waitText,
            int waitEnabled, bool click, bool read)
{
    const ULONGLONG end = GetTickCount64() + timeout;
    const HWND top = WaitForBox(caption, pid, timeout, nullptr);
    if (top == nullptr) {
        std::printf("nowindow\n");
        return 2;
    }
    HWND control = nullptr;
    if (!PollUntil(end, [&] { return (control = FindControl(top, id)) != nullptr; })) {
        std::printf("nocontrol\n");
        return 2;
    }
    std::string text;
    bool enabled = false;
    bool reached = false;
    PollUntil(end, [&] {
        text = read ? TextOf(control) : std::string();
        enabled = IsWindowEnabled(control) != FALSE;
        const bool textOk = waitText == nullptr || text == *waitText;
        const bool enabledOk = waitEnabled < 0 || enabled == (waitEnabled == 1);
        reached = textOk && enabledOk;
        return reached || !IsWindow(control);
    });
    if (!reached) {
        e2e::Emit("text", e2e::Hex(text));
        e2e::Emit("enabled", enabled ? "1" : "0");
        std::printf("notreached\n");
        return 4;
    }
    e2e::Emit("text", e2e::Hex(text));
    e2e::Emit("enabled", enabled ? "1" : "0");
    e2e::Emit("hwnd", std::to_string(reinterpret_cast<std::uintptr_t>(control)));
    if (click) {
        // The click may start long work (the download): posted, so that this
        // tool does not wait for it.
        PostMessageA(control, BM_CLICK, 0, 0);
        e2e::Emit("clicked", std::to_string(id));
    }
    return 0;
}

int Probe(const std::string& caption, DWORD pid, DWORD seconds, DWORD limit, DWORD every)
{
    const HWND wnd = WaitForBox(caption, pid, 20000, nullptr);
    if (wnd == nullptr) {
        std::printf("nowindow\n");
        return 2;
    }
    unsigned long probes = 0, failures = 0;
    ULONGLONG longest = 0;
    bool gone = false;
    const ULONGLONG end = GetTickCount64() + seconds * 1000ULL;
    while (GetTickCount64() < end) {
        if (!IsWindow(wnd)) {
            gone = true;
            break;
        }
        DWORD_PTR ignored = 0;
        const ULONGLONG start = GetTickCount64();
        const LRESULT answered = SendMessageTimeoutA(wnd, WM_NULL, 0, 0, SMTO_NORMAL, limit, &ignored);
        const ULONGLONG took = GetTickCount64() - start;
        ++probes;
        if (answered == 0) {
            ++failures;
        }
        if (took > longest) {
            longest = took;
        }
        Sleep(every);
    }
    e2e::Emit("probes", std::to_string(probes));
    e2e::Emit("failures", std::to_string(failures));
    e2e::Emit("longest", std::to_string(longest));
    e2e::Emit("gone", gone ? "1" : "0");
    return 0;
}

struct Watch {
    DWORD pid;
    std::vector<HWND>* seen;
};

BOOL CALLBACK VisitVisible(HWND wnd, LPARAM param)
{
    auto* watch = reinterpret_cast<Watch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (pid != watch->pid || !IsWindowVisible(wnd)) {
        return TRUE;
    }
    for (HWND known : *watch->seen) {
        if (known == wnd) {
            return TRUE;
        }
    }
    watch->seen->push_back(wnd);
    char cls[64] = {};
    GetClassNameA(wnd, cls, sizeof cls);
    char caption[512] = {};
    const int n = GetWindowTextA(wnd, caption, sizeof caption);
    e2e::Emit("window", std::string(cls) + "|" + e2e::Hex(std::string(caption, n > 0 ? n : 0)));
    return TRUE;
}

// Watch mode: every visible top-level window of the process, once each,
// until the process ends (or the time-out passes). Prints "window=CLASS|HEX"
// per window, then "ended=1" or "ended=0". Status 0, 2 when the process
// cannot be opened.
int WatchWindows(DWORD pid, DWORD timeout)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        std::printf("noprocess\n");
        return 2;
    }
    std::vector<HWND> seen;
    Watch watch{pid, &seen};
    const ULONGLONG end = GetTickCount64() + timeout;
    bool ended = false;
    while (!ended && GetTickCount64() < end) {
        EnumWindows(VisitVisible, reinterpret_cast<LPARAM>(&watch));
        ended = WaitForSingleObject(process, 5) == WAIT_OBJECT_0;
    }
    CloseHandle(process);
    e2e::Emit("ended", ended ? "1" : "0");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "watch") == 0) {
        DWORD pid = 0, timeout = 30000;
        if (!ReadOptions(argc, argv, {Number("pid", pid), Number("timeout", timeout)})) {
            return 64;
        }
        return WatchWindows(pid, timeout);
    }
    if (argc >= 2 && std::strcmp(argv[1], "probe") == 0) {
        std::string caption;
        DWORD pid = 0, seconds = 0, limit = 1000, every = 100;
        if (!ReadOptions(argc, argv,
                         {Text("caption", caption), Number("pid", pid), Number("seconds", seconds),
                          Number("limit", limit), Number("every", every)})) {
            return 64;
        }
        if (caption.empty() || pid == 0 || seconds == 0) {
            std::fprintf(stderr, "--caption, --pid and --seconds are required\n");
            return 64;
        }
        return Probe(caption, pid, seconds, limit, every);
    }
    if (argc >= 2 && std::strcmp(argv[1], "control") == 0) {
        std::string caption, waitText;
        bool haveWaitText = false, click = false, read = true;
        DWORD pid = 0, timeout = 20000;
        int id = -1, waitEnabled = -1;
        if (!ReadOptions(argc, argv,
                         {Text("caption", caption), Number("pid", pid), Int("id", id), Number("timeout", timeout),
                          {"wait-text",
                           [&](const std::string& v) {
                               waitText = v;
                               haveWaitText = true;
                           }},
                          Int("wait-enabled", waitEnabled), Flag("click", click), Flag("read", read)})) {
            return 64;
        }
        if (caption.empty() || id < 0 || (!read && haveWaitText)) {
            std::fprintf(stderr, "--caption and --id are required, --wait-text needs reading\n");
            return 64;
        }
        return Control(caption, pid, id, timeout, haveWaitText ? &waitText : nullptr, waitEnabled, click, read);
    }
    if (argc < 2 || std::strcmp(argv[1], "box") != 0) {
        std::fprintf(stderr, "usage: e2e_window box --caption TEXT [--pid PID] [--timeout MS] [--click ID] [--delay MS]\n");
        return 64;
    }
    std::string caption;
    bool haveCaption = false;
    DWORD pid = 0, timeout = 15000, delay = 0;
    int click = 1;
    if (!ReadOptions(argc, argv,
                     {{"caption",
                       [&](const std::string& v) {
                           caption = v;
                           haveCaption = true;
                       }},
                      Number("pid", pid), Number("timeout", timeout), Int("click", click), Number("delay", delay)})) {
        return 64;
    }
    if (!haveCaption) {
        std::fprintf(stderr, "--caption is required\n");
        return 64;
    }

    const HWND box = WaitForBox(caption, pid, timeout);
    if (box == nullptr) {
        std::printf("nobox\n");
        std::fflush(stdout);
        return 2;
    }
    const HWND message = GetDlgItem(box, 0xFFFF);
    e2e::Emit("text", e2e::Hex(message != nullptr ? TextOf(message) : std::string()));
    std::string buttons;
    for (int id = IDOK; id <= IDCONTINUE; ++id) {
        if (GetDlgItem(box, id) != nullptr) {
            if (!buttons.empty()) {
                buttons += ',';
            }
            buttons += std::to_string(id);
        }
    }
    e2e::Emit("buttons", buttons);
    e2e::Emit("topmost", (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0 ? "1" : "0");
    if (click == 0) {
        return 0;
    }

    Sleep(delay);
    const HWND button = GetDlgItem(box, click);
    if (button == nullptr) {
        std::fprintf(stderr, "the box has no button %d\n", click);
        return 3;
    }
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    if (!PollUntil(GetTickCount64() + timeout, [&] { return !IsWindow(box); })) {
        std::fprintf(stderr, "the box is still open after the click\n");
        return 3;
    }
    e2e::Emit("clicked", std::to_string(click));
    return 0;
}
