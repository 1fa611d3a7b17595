// Key input across processes, to see which keys another program's keyboard
// hook lets through.
//
//   e2e_keys record --out FILE --stop-file FILE [--max-seconds N] [--hook 1]
//   e2e_keys send --hwnd H --keys KEYS [--timeout MS]
//
// record: shows a top-level window captioned "e2e keys" and appends one line
// per key message it receives to FILE: "down VK", "up VK", "sysdown VK" or
// "sysup VK" (VK decimal, the message's wParam), with " e" added for an
// extended key (the right Alt, for one). Prints "hwnd=N" and "ready=1" once
// the window is there; ends when the stop file exists or after N seconds.
// It answers the Alt messages itself, so that no menu mode swallows keys.
// With --hook 1 it also holds a low-level keyboard hook of its own and
// writes "hook VK FLAGS" (FLAGS in hex) for each event the hook sees: a hook
// installed earlier is called later, so it sees only what later ones passed.
//
// send: makes window H the foreground window (waits until it is, status 3
// when it does not come in time), then sends with SendInput each
// comma-separated combination of KEYS, where "164+9" presses 164 and 9 in
// this order and releases them in reverse (decimal virtual-key codes), and
// last the marker F9 (120), so that the recorder's "up 120" tells that
// everything sent before it has been delivered or dropped. Status 0 sent,
// 2 SendInput failed, 64 usage.
#include "e2e_tool.h"

#include <cstdint>
#include <vector>

namespace {

FILE* g_out = nullptr;
std::string g_stopFile;
ULONGLONG g_end = 0;

void Record(const char* kind, WPARAM vk, LPARAM lp)
{
    std::fprintf(g_out, "%s %u%s\n", kind, static_cast<unsigned>(vk), (lp & (1L << 24)) != 0 ? " e" : "");
    std::fflush(g_out);
}

HHOOK g_hook = nullptr;

LRESULT CALLBACK HookProc(int code, WPARAM wp, LPARAM lp)
{
    if (code == HC_ACTION) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
        std::fprintf(g_out, "hook %lu %lx\n", key->vkCode, key->flags);
        std::fflush(g_out);
    }
    return CallNextHookEx(g_hook, code, wp, lp);
}

LRESULT CALLBACK RecorderProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_KEYDOWN: Record("down", wp, lp); return 0;
    case WM_KEYUP: Record("up", wp, lp); return 0;
    case WM_SYSKEYDOWN: Record("sysdown", wp, lp); return 0;
    case WM_SYSKEYUP: Record("sysup", wp, lp); return 0;
    case WM_TIMER:
        if (GetFileAttributesA(g_stopFile.c_str()) != INVALID_FILE_ATTRIBUTES || GetTickCount64() >= g_end) {
            DestroyWindow(wnd);
        }
        return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcA(wnd, msg, wp, lp);
    }
}

int RunRecorder(const std::string& outPath, unsigned long maxSeconds, bool hook)
{
    g_out = std::fopen(outPath.c_str(), "ab");
    if (g_out == nullptr) {
        e2e::Fail(2, "cannot open the output file");
    }
    g_end = GetTickCount64() + maxSeconds * 1000ULL;
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecorderProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "E2eKeysRecorder";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    if (RegisterClassA(&wc) == 0) {
        e2e::Fail(2, "RegisterClass failed");
    }
    const HWND wnd = CreateWindowExA(0, wc.lpszClassName, "e2e keys", WS_POPUP | WS_BORDER | WS_VISIBLE, 600, 500,
                                     200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    if (wnd == nullptr) {
        e2e::Fail(2, "CreateWindow failed");
    }
    if (hook) {
        g_hook = SetWindowsHookExA(WH_KEYBOARD_LL, HookProc, GetModuleHandleA(nullptr), 0);
        if (g_hook == nullptr) {
            e2e::Fail(2, "SetWindowsHookEx failed");
        }
    }
    SetTimer(wnd, 1, 100, nullptr);
    SetForegroundWindow(wnd);
    e2e::Emit("hwnd", std::to_string(reinterpret_cast<std::uintptr_t>(wnd)));
    e2e::Emit("ready", "1");
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    std::fclose(g_out);
    return 0;
}

INPUT Key(WORD vk, bool up)
{
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyA(vk, 0));
    // The right-hand keys are told apart from the left ones by this flag.
    if (vk == VK_LWIN || vk == VK_RWIN || vk == VK_RMENU || vk == VK_RCONTROL) {
        in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    }
    if (up) {
        in.ki.dwFlags |= KEYEVENTF_KEYUP;
    }
    return in;
}

std::vector<WORD> Combination(const std::string& text)
{
    std::vector<WORD> keys;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        keys.push_back(static_cast<WORD>(e2e::ToNumber(text.substr(start, plus - start))));
        if (plus == std::string::npos) {
            return keys;
        }
        start = plus + 1;
    }
}

int Send(HWND target, const std::string& combos, DWORD timeout)
{
    const ULONGLONG end = GetTickCount64() + timeout;
    while (GetForegroundWindow() != target) {
        SetForegroundWindow(target);
        if (GetTickCount64() >= end) {
            std::printf("nofocus\n");
            return 3;
        }
        Sleep(50);
    }
    std::vector<INPUT> inputs;
    size_t start = 0;
    for (;;) {
        const size_t comma = combos.find(',', start);
        const std::vector<WORD> keys = Combination(combos.substr(start, comma - start));
        for (WORD vk : keys) {
            inputs.push_back(Key(vk, false));
        }
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            inputs.push_back(Key(*it, true));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    inputs.push_back(Key(VK_F9, false));
    inputs.push_back(Key(VK_F9, true));
    // One call per event: each goes through the hooks on its own.
    for (INPUT& in : inputs) {
        if (SendInput(1, &in, sizeof in) != 1) {
            e2e::Fail(2, "SendInput failed");
        }
    }
    e2e::Emit("sent", std::to_string(inputs.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 2 ? argv[1] : "";
    e2e::Options options(argc, argv, 2);
    std::string name, value, out, keys;
    unsigned long maxSeconds = 300, timeout = 10000;
    HWND target = nullptr;
    bool hook = false;
    while (options.Next(name, value)) {
        if (name == "out") {
            out = value;
        } else if (name == "stop-file") {
            g_stopFile = value;
        } else if (name == "max-seconds") {
            maxSeconds = e2e::ToNumber(value);
        } else if (name == "hwnd") {
            target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(e2e::ToNumber(value)));
        } else if (name == "hook") {
            hook = e2e::ToNumber(value) != 0;
        } else if (name == "keys") {
            keys = value;
        } else if (name == "timeout") {
            timeout = e2e::ToNumber(value);
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return 64;
        }
    }
    if (mode == "record" && !out.empty() && !g_stopFile.empty()) {
        return RunRecorder(out, maxSeconds, hook);
    }
    if (mode == "send" && target != nullptr && !keys.empty()) {
        return Send(target, keys, timeout);
    }
    std::fprintf(stderr,
                 "usage: e2e_keys record --out FILE --stop-file FILE [--max-seconds N] [--hook 1]\n"
                 "       e2e_keys send --hwnd H --keys KEYS [--timeout MS]\n");
    return 64;
}
