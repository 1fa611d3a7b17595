// The system's text rules, each in one place: GB2312 bytes (code page 936),
// ASCII case, trimming and lines. Texts are bytes; only the ASCII letters
// have a case, so a double-byte character never changes or matches by case.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A first byte of a double-byte character of code page 936: the byte after
// it belongs to the same character, whatever its value ("\\", "a"...).
constexpr bool IsCp936LeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// A first byte of a double-byte character of the system's ANSI code page,
// the one the file APIs and the runtime's command-line split read bytes in
// (IsDBCSLeadByte in the Windows build). Natively, and wherever
// SetAnsiCodePage chose one, the rule of that code page: 932, 936, 949 and
// 950 have lead bytes, every other none; natively 936 until one is chosen.
bool IsAnsiLeadByte(unsigned char c);
// Chooses the code page IsAnsiLeadByte follows (tests, in both builds); 0
// returns to the system's.
void SetAnsiCodePage(unsigned codePage);

// Code page 936 bytes to UTF-16 (MultiByteToWideChar(936) in the Windows
// build, iconv natively). Bytes that are no valid character become U+003F
// natively and whatever the system substitutes on Windows.
std::u16string Utf16FromCp936(std::string_view bytes);

// UTF-16 back to code page 936 bytes; characters without a GB2312/GBK form
// become "?".
std::string Cp936FromUtf16(std::u16string_view text);

// Code page 936 bytes as UTF-8 (MultiByteToWideChar(936) and
// WideCharToMultiByte(CP_UTF8) in the Windows build, iconv natively);
// nothing when the bytes hold a sequence that is no character of the code
// page, a lone lead byte at the end included.
std::optional<std::string> Utf8FromCp936(std::string_view bytes);

// A character of the GB2312 table itself (rows 0xA1..0xF7, cells
// 0xA1..0xFE), as opposed to any double-byte pair of the code page.
constexpr bool IsGb2312Pair(unsigned char lead, unsigned char trail)
{
    return lead >= 0xA1 && lead <= 0xF7 && trail >= 0xA1 && trail <= 0xFE;
}

constexpr char LowerAsciiChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAsciiChar(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with the letters a..z (resp. A..Z) changed, every other byte kept:
// the second byte of a double-byte character (code page 936) may look like
// a letter and stays as it is. Texts of another encoding (UTF-8) fold one
// byte at a time with the two above.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
// Equal but for the case of the ASCII letters, by the rule above.
bool SameTextAscii(std::string_view a, std::string_view b);

// Hexadecimal digits only, in either case (true for "").
bool IsHexText(std::string_view text);

// The text without the bytes at either end for which isBlank is true.
std::string_view TrimView(std::string_view text, bool (*isBlank)(char));
// Blanks and control bytes: every byte of value 0x20 or below.
constexpr bool IsControlOrSpace(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}
// The text without bytes of value 0x20 or below at either end (GB2312
// bytes, all above 0x7F, stay).
inline std::string_view TrimControlView(std::string_view text)
{
    return TrimView(text, IsControlOrSpace);
}
std::string TrimControl(std::string_view text);

// The lines of a text, in order: a line ends at CR LF, at a lone CR or at a
// lone LF, and a final line end does not begin an empty line. Lines are views
// into the text, without their ends.
class TextLines {
public:
    explicit TextLines(std::string_view text) : text_(text) {}
    // The next line; false when the text is used up.
    bool Next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    // The next LF at or after pos_, kept while lines end at lone CRs before
    // it, so that a text of lone CRs is not searched to its end for each.
    std::size_t lf_ = 0;
    bool lfKnown_ = false;
};

std::vector<std::string> SplitLines(std::string_view text);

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
