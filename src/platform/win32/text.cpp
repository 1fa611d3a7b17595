/*
 * Converts text between code page 936 and UTF-16 or UTF-8 with the Win32 conversion calls. Each
 * conversion runs twice: once to measure the output, once to fill a buffer of that size. Empty
 * input gives empty output without calling the system.
 */
#include <windows.h>

#include "../portable/internal.h"
#include "platform/text.h"

namespace platform {

namespace {
constexpr UINT kGb2312CodePage = 936;
}

// Asks the system's default ANSI code page, not 936, whether c begins a two-byte character.
bool detail::IsSystemLeadByte(unsigned char c) { return IsDBCSLeadByte(c) != FALSE; }

std::u16string Utf16FromCp936(std::string_view bytes)
{
    if (bytes.empty()) {
        return {};
    }
    const int len = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(kGb2312CodePage, 0, bytes.data(), len, nullptr, 0);
    // A zero count means the bytes could not be converted, and the caller then gets an empty
    // string, the same as for empty input.
    if (n <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(kGb2312CodePage, 0, bytes.data(), len, out.data(), n);
    return std::u16string(out.begin(), out.end());
}

std::string Cp936FromUtf16(std::u16string_view text)
{
    if (text.empty()) {
        return {};
    }
    const std::wstring wide(text.begin(), text.end());
    const int len = static_cast<int>(wide.size());
    // Characters with no CP936 form become "?" instead of failing.
    const int n = WideCharToMultiByte(kGb2312CodePage, 0, wide.data(), len, nullptr, 0, "?", nullptr);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(kGb2312CodePage, 0, wide.data(), len, out.data(), n, "?", nullptr);
    return out;
}

std::optional<std::string> Utf8FromCp936(std::string_view bytes)
{
    if (bytes.empty()) {
        return std::string();
    }
    const int len = static_cast<int>(bytes.size());
    // MB_ERR_INVALID_CHARS makes one malformed byte sequence fail the whole conversion, reported
    // as nullopt, while empty input gives an empty string.
    const int n = MultiByteToWideChar(kGb2312CodePage, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(kGb2312CodePage, MB_ERR_INVALID_CHARS, bytes.data(), len, wide.data(), n);
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

}  // namespace platform
