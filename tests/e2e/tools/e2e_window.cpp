// Finds a dialog box by its caption, reads it and clicks one of its buttons,
// as a user would.
//
//   e2e_window box --caption TEXT [--pid PID] [--timeout MS] [--click ID] [--delay MS]
//   e2e_window watch --pid PID [--timeout MS]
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

#include <vector>

namespace {

struct Search {
    std::string caption;
    DWORD pid;
    HWND found;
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
    if (std::strcmp(cls, "#32770") != 0) {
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

HWND WaitForBox(const std::string& caption, DWORD pid, DWORD timeout)
{
    const ULONGLONG end = GetTickCount64() + timeout;
    for (;;) {
        Search search{caption, pid, nullptr};
        EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr && IsWindowVisible(search.found)) {
            return search.found;
        }
        if (GetTickCount64() >= end) {
            return nullptr;
        }
        Sleep(50);
    }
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
        e2e::Options options(argc, argv, 2);
        std::string name, value;
        while (options.Next(name, value)) {
            if (name == "pid") {
                pid = e2e::ToNumber(value);
            } else if (name == "timeout") {
                timeout = e2e::ToNumber(value);
            } else {
                std::fprintf(stderr, "unknown option --%s\n", name.c_str());
                return 64;
            }
        }
        return WatchWindows(pid, timeout);
    }
    if (argc < 2 || std::strcmp(argv[1], "box") != 0) {
        std::fprintf(stderr, "usage: e2e_window box --caption TEXT [--pid PID] [--timeout MS] [--click ID] [--delay MS]\n");
        return 64;
    }
    std::string caption;
    bool haveCaption = false;
    DWORD pid = 0, timeout = 15000, delay = 0;
    int click = 1;
    e2e::Options options(argc, argv, 2);
    std::string name, value;
    while (options.Next(name, value)) {
        if (name == "caption") {
            caption = value;
            haveCaption = true;
        } else if (name == "pid") {
            pid = e2e::ToNumber(value);
        } else if (name == "timeout") {
            timeout = e2e::ToNumber(value);
        } else if (name == "click") {
            click = static_cast<int>(e2e::ToNumber(value));
        } else if (name == "delay") {
            delay = e2e::ToNumber(value);
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return 64;
        }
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
    const ULONGLONG end = GetTickCount64() + timeout;
    while (IsWindow(box)) {
        if (GetTickCount64() >= end) {
            std::fprintf(stderr, "the box is still open after the click\n");
            return 3;
        }
        Sleep(50);
    }
    e2e::Emit("clicked", std::to_string(click));
    return 0;
}
