/*
 * Wraps the code-page conversion with a round-trip check and turns an unknown encoding into
 * TPublishError. Printable renders list bytes for messages and falls back to hex escapes when they
 * do not decode.
 */
#include "uNameCodec.h"

#include <stdexcept>

#include "uPublishError.h"

TNameCodec::TNameCodec(const std::string& AEncoding) : FName(AEncoding), FCodePage(AEncoding) {}

std::optional<std::string> TNameCodec::Encode(std::string_view AUtf8) const
{
    std::optional<std::string> out = FCodePage.FromUtf8(AUtf8);
    // Only a name that comes back unchanged is the same name on the client.
    if (out && Decode(*out) != std::optional<std::string>(std::string(AUtf8))) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> TNameCodec::Decode(std::string_view ABytes) const { return FCodePage.ToUtf8(ABytes); }

TNameCodec MakeCodec(const std::string& AEncoding)
{
    try {
        return TNameCodec(AEncoding);
    } catch (const std::invalid_argument& e) {
        throw TPublishError(e.what());
    }
}

std::string Printable(std::string_view ABytes, const TNameCodec& ACodec)
{
    if (const std::optional<std::string> text = ACodec.Decode(ABytes)) {
        return *text;
    }
    std::string out;
    for (const char c : ABytes) {
        const auto u = static_cast<unsigned char>(c);
        // The escape path runs only when the whole string fails to decode. Bytes 0x20–0x7F are
        // kept, and others become \xNN, e.g. 0xC4 gives "\xC4".
        if (u >= 0x20 && u < 0x80) {
            out += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}
