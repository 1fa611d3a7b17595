// Modal message boxes. Texts are GB2312 bytes; the Windows build converts them
// from code page 936 to UTF-16 and shows them with MessageBoxW.
#pragma once
#include <functional>
#include <string>

#include "platform/types.h"

namespace platform {

constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
constexpr unsigned kMbAbortRetryIgnore = 0x2;
constexpr unsigned kMbYesNoCancel = 0x3;
constexpr unsigned kMbYesNo = 0x4;
constexpr unsigned kMbRetryCancel = 0x5;
constexpr unsigned kMbCancelTryContinue = 0x6;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconQuestion = 0x20;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbDefButton2 = 0x100;
constexpr unsigned kMbDefButton3 = 0x200;
constexpr unsigned kMbTopmost = 0x40000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr int kIdTryAgain = 10;
constexpr int kIdContinue = 11;

// Returns the button chosen (kIdOk, kIdCancel, ...), 0 when the box failed.
int MessageBoxBytes(Hwnd owner, const std::string& text, const std::string& caption, unsigned style);

// The button a box preselects for its style: the one that Enter chooses at
// once. An out-of-range default falls back to the first button, as the
// system does.
int DefaultButton(unsigned style);

// When a responder is set, every box is answered by it instead of a user (a
// test seam, honoured by both builds). Natively, without one, a box is
// written to stderr and answered with DefaultButton(style). Pass an empty
// function to remove it.
struct MessageBoxCall {
    Hwnd owner;
    std::string text;
    std::string caption;
    unsigned style;
};
using MessageBoxResponder = std::function<int(const MessageBoxCall&)>;
void SetMessageBoxResponder(MessageBoxResponder responder);

}  // namespace platform
