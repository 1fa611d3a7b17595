// Conversion of the system's GB2312 texts (code page 936) for the W
// functions of the user interface.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// A first byte of a double-byte character of code page 936: the byte after
// it belongs to the same character, whatever its value ("\\", "a"...).
constexpr bool IsCp936LeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Code page 936 bytes to UTF-16 (MultiByteToWideChar(936) in the Windows
// build, iconv natively). Bytes that are no valid character become U+003F
// natively and whatever the system substitutes on Windows.
std::u16string Utf16FromCp936(std::string_view bytes);

// UTF-16 back to code page 936 bytes; characters without a GB2312/GBK form
// become "?".
std::string Cp936FromUtf16(std::u16string_view text);

}  // namespace platform

#ifdef _WIN32
#include <cwchar>
namespace platform {
inline std::wstring WideFromCp936(std::string_view bytes)
{
    const std::u16string u = Utf16FromCp936(bytes);
    return std::wstring(u.begin(), u.end());
}
}  // namespace platform
#endif
