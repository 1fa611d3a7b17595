/*
 * Converts text between CP936, UTF-16LE and UTF-8 with iconv. TryConvert drives one iconv
 * descriptor over the input, collecting output through a 1024-byte buffer. On an unknown or cut
 * sequence it either gives up, or appends a replacement, skips one unit and resets the conversion
 * state. Convert always passes a replacement, so its result is always present. The UTF-16 helpers
 * pack char16_t units into little-endian byte pairs by hand, and lead-byte detection uses code
 * page 936.
 */
#include <iconv.h>

#include <cerrno>
#include <optional>

#include "../portable/internal.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace platform {

namespace {

struct IconvClose {
    // iconv_open signals failure with (iconv_t)-1 rather than null, so that is the invalid value.
    static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Runs one conversion; a byte sequence the source code page does not know is
// replaced by `bad` and skipped (one byte, or one unit of `unit` bytes), or,
// with no `bad`, ends it with nothing.
std::optional<std::string> TryConvert(const char* to, const char* from, std::string_view in,
                                      const std::string* bad, std::size_t unit)
{
    const Scoped<iconv_t, IconvClose> cd(iconv_open(to, from));
    if (!cd.IsValid()) {
        throw OsError(std::string("iconv_open ") + from + " -> " + to, static_cast<unsigned long>(errno));
    }
    const iconv_t raw = cd.Get();
    std::string out;
    char buf[1024];
    // iconv takes a non-const char** for its input, but the input bytes are only read.
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof(buf);
        const std::size_t r = iconv(raw, &src, &left, &dst, &room);
        // Whatever was converted before iconv stopped is kept, including the full buffer on E2BIG.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            // E2BIG only means the output buffer is full, so the loop drains it and goes on.
            if (errno == E2BIG) {
                continue;
            }
            // EILSEQ, or EINVAL for a cut sequence at the end.
            if (bad == nullptr) {
                return std::nullopt;
            }
            out += *bad;
            // min keeps the skip inside the input. With unit 2 and 1 byte left, only that 1 byte
            // is skipped.
            const std::size_t skip = std::min(unit, left);
            src += skip;
            left -= skip;
            // Resets the shift state after a skip, so the next sequence starts from the initial
            // state.
            iconv(raw, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::string Convert(const char* to, const char* from, std::string_view in, const std::string& bad,
                    std::size_t unit)
{
    // Dereferencing is valid because TryConvert returns nullopt only when bad is null.
    return *TryConvert(to, from, in, &bad, unit);
}

}  // namespace

bool detail::IsSystemLeadByte(unsigned char c) { return detail::IsLeadByteOf(936, c); }

std::u16string Utf16FromCp936(std::string_view bytes)
{
    // The replacement "?" plus a zero byte is '?' as one UTF-16LE unit, and each bad sequence
    // skips one byte.
    const std::string raw = Convert("UTF-16LE", "CP936", bytes, std::string("?\0", 2), 1);
    // Each pair of bytes becomes one unit, low byte first, giving raw.size() / 2 units.
    std::u16string out(raw.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                       (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    }
    return out;
}

std::string Cp936FromUtf16(std::u16string_view text)
{
    std::string raw;
    raw.reserve(text.size() * 2);
    for (char16_t c : text) {
        raw += static_cast<char>(c & 0xFF);
        raw += static_cast<char>(c >> 8);
    }
    // An unconvertible unit becomes "?" and skips 2 bytes, which is one whole UTF-16 unit.
    return Convert("CP936", "UTF-16LE", raw, "?", 2);
}

std::optional<std::string> Utf8FromCp936(std::string_view bytes)
{
    // With no replacement, any invalid CP936 sequence makes the whole result nullopt.
    return TryConvert("UTF-8", "CP936", bytes, nullptr, 1);
}

}  // namespace platform
