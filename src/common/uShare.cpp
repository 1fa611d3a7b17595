/*
 * Small helpers shared by the updater: message boxes, release of notifier records, escaping of
 * control bytes, printf-style formatting into a string, and splitting at a separator. Format,
 * DebugOutFmt and DebugOutFmtCode all format through VFormat. Each trace passes through
 * EscapeControlBytes inside DebugOut.
 */
#include "uShare.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/debug.h"
#include "platform/dialogs.h"
#include "platform/text.h"

void ShowErrorBox(const std::string& AText)
{
    platform::MessageBoxBytes(0, AText, "错误", platform::kMbTopmost | platform::kMbIconError);
}

int ShowConfirmBox(const std::string& AText, int ADefButton, int AButtons)
{
    // The styles are added, not or-ed: that is what callers pass.
    const unsigned style = 0x40020u + static_cast<unsigned>(ADefButton) + static_cast<unsigned>(AButtons);
    return platform::MessageBoxBytes(0, AText, "请确认", style);
}

void RemoveNotifier(TNotifierList& AList, TNotifierMethod AHandler)
{
    // AHandler is a copy: it may belong to a record released here.
    std::erase_if(AList, [&AHandler](const std::unique_ptr<TOnNotifierRecord>& ARecord) {
        return ARecord->Handler == AHandler;
    });
}

void FreeNotifierList(std::unique_ptr<TNotifierList>& AList)
{
    AList.reset();
}

std::string EscapeControlBytes(const std::string& AText)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(AText.size());
    for (const char ch : AText) {
        const auto c = static_cast<unsigned char>(ch);
        // Example: LF (0x0A) becomes "\x0A", as the high nibble 0 gives '0' and the low nibble 10
        // gives 'A'; bytes 0x80 and up pass unchanged.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

void DebugOut(const std::string& AText, std::int32_t ACode)
{
    const std::string text = EscapeControlBytes(AText);
    if (ACode == 0) {
        platform::OutputDebugBytes("☆ " + text);
    } else {
        platform::OutputDebugBytes("★" + std::to_string(ACode) + ":" + text);
    }
}

namespace {

std::string VFormat(const char* AFormat, va_list AArgs)
{
    va_list copy;
    // The size pass consumes a copy, since a va_list may be read only once; AArgs stays intact for
    // the writing pass.
    va_copy(copy, AArgs);
    const int n = std::vsnprintf(nullptr, 0, AFormat, copy);
    va_end(copy);
    // A format that produces nothing, or one vsnprintf rejects with a negative count, gives an
    // empty string.
    if (n <= 0) {
        return {};
    }
    // One byte more for the NUL that vsnprintf writes, which resize then drops: "%d" with 42 gives
    // n 2, a 3-byte buffer, then "42".
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), AFormat, AArgs);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string Format(const char* AFormat, ...)
{
    va_list args;
    va_start(args, AFormat);
    std::string out = VFormat(AFormat, args);
    va_end(args);
    return out;
}

void DebugOutFmt(const char* AFormat, ...)
{
    va_list args;
    va_start(args, AFormat);
    const std::string text = VFormat(AFormat, args);
    va_end(args);
    DebugOut(text, 0);
}

void DebugOutFmtCode(std::int32_t ACode, const char* AFormat, ...)
{
    va_list args;
    va_start(args, AFormat);
    const std::string text = VFormat(AFormat, args);
    va_end(args);
    DebugOut(text, ACode);
}

void SplitString(const std::string& ASource, char ASeparator, std::string& ALeft, std::string& ARight)
{
    ALeft.clear();
    ARight.clear();
    const std::size_t pos = ASource.find(ASeparator);
    if (pos == std::string::npos) {
        return;
    }
    const std::string_view source(ASource);
    ALeft = platform::TrimControlView(source.substr(0, pos));
    // Only the first separator splits: "a = b=c" gives "a" and "b=c".
    ARight = platform::TrimControlView(source.substr(pos + 1));
}

void SplitNameValue(const std::string& ASource, std::string& AName, std::string& AValue)
{
    SplitString(ASource, '=', AName, AValue);
}
