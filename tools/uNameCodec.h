// File names between the file system (UTF-8 here) and the update list, whose
// names are bytes in the Windows ANSI code page of the clients (GB2312 by
// default): glibc's iconv natively, the Win32 code-page functions on Windows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

class TNameCodec {
public:
    // AEncoding: an encoding name as iconv knows it natively ("GB2312",
    // "GBK", "CP1252"...); on Windows a code-page name or number ("GB2312",
    // "GBK" and "CP936" are code page 936). Throws std::invalid_argument
    // when the encoding is unknown.
    explicit TNameCodec(const std::string& AEncoding);

    const std::string& Name() const { return FName; }

    // UTF-8 text in the code page; nothing when a character has no exact
    // form there (no best-fit or substitute characters) or the text is not
    // valid UTF-8.
    std::optional<std::string> Encode(std::string_view AUtf8) const;
    // Code-page bytes as UTF-8; nothing when they are not valid there.
    std::optional<std::string> Decode(std::string_view ABytes) const;

private:
    std::string FName;
#ifdef _WIN32
    unsigned FCodePage = 0;
#endif
};
