// File names between the file system (UTF-8 here) and the update list, whose
// names are bytes in the Windows ANSI code page of the clients (GB2312 by
// default), converted by the system (TCodePage).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "uToolPlatform.h"

class TNameCodec {
public:
    // AEncoding: an encoding name as iconv knows it natively ("GB2312",
    // "GBK", "CP1252"...); on Windows a code-page name or number ("GB2312",
    // "GBK" and "CP936" are code page 936). Throws std::invalid_argument
    // when the encoding is unknown.
    explicit TNameCodec(const std::string& AEncoding);

    const std::string& Name() const { return FName; }

    // UTF-8 text in the code page; nothing when a character has no exact
    // form there (no best-fit or substitute characters), the text is not
    // valid UTF-8, or its bytes do not read back as the same text.
    std::optional<std::string> Encode(std::string_view AUtf8) const;
    // Code-page bytes as UTF-8; nothing when they are not valid there.
    std::optional<std::string> Decode(std::string_view ABytes) const;

private:
    std::string FName;
    TCodePage FCodePage;
};

// The codec of AEncoding; throws TPublishError when it is unknown.
TNameCodec MakeCodec(const std::string& AEncoding);

// Bytes of the list (a path, a value, the updater's text) as UTF-8 for a
// message: decoded when ACodec reads them, else printable ASCII kept and
// every other byte as \xNN.
std::string Printable(std::string_view ABytes, const TNameCodec& ACodec);
