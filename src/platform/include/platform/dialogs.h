// Modal message boxes. Texts are GB2312 bytes; the Windows build converts them
// from code page 936 to UTF-16 and shows them with MessageBoxW.
#pragma once
#include <functional>
#include <string>

#include "platform/types.h"

namespace platform {

constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconQuestion = 0x20;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbDefButton2 = 0x100;
constexpr unsigned kMbTopmost = 0x40000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// Returns the button chosen (kIdOk, kIdCancel, ...), 0 when the box failed.
int MessageBoxBytes(Hwnd owner, const std::string& text, const std::string& caption, unsigned style);

// Native build: every box is answered by this function instead of a user.
// Without one, a box is written to stderr and answered with the default
// button (OK, or Cancel when kMbDefButton2 is set). Ignored on Windows.
struct MessageBoxCall {
    Hwnd owner;
    std::string text;
    std::string caption;
    unsigned style;
};
using MessageBoxResponder = std::function<int(const MessageBoxCall&)>;
void SetMessageBoxResponder(MessageBoxResponder responder);

}  // namespace platform
