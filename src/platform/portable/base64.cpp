/*
 * Converts between bytes and standard base64 text with '=' padding. Decoding takes only the
 * canonical form: a length that is a multiple of 4, padding only as the last one or two
 * characters, no characters outside the alphabet, and zero unused bits in the last group. Anything
 * else throws Base64Error naming the offset. Encoding always writes that form, and an empty input
 * gives an empty output both ways.
 */
#include "platform/base64.h"

#include <array>

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte maps to its 6-bit value, or to -1 when it is outside the alphabet. '=' maps to -1, so
// a padding character inside the data part is refused by the decoding loop.
constexpr std::array<std::int8_t, 256> MakeValues()
{
    std::array<std::int8_t, 256> v{};
    for (auto& x : v) {
        x = -1;
    }
    for (int i = 0; i < 64; ++i) {
        v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return v;
}
constexpr std::array<std::int8_t, 256> kValues = MakeValues();

[[noreturn]] void Refuse(const std::string& why, std::size_t at)
{
    throw Base64Error("base64: " + why + " at offset " + std::to_string(at));
}

}  // namespace

std::vector<std::uint8_t> DecodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        throw Base64Error("base64: length " + std::to_string(text.size()) + " is not a multiple of 4");
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The text is non-empty and a multiple of 4 here, so it holds at least four characters and
        // size - 2 is in range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data = text.size() - padding;
    std::uint32_t bits = 0;
    // Four 6-bit values fill 24 bits and then leave as three bytes: "TWFu" gives 19, 22, 5, 46, so
    // bits is 0x4D616E, which yields the bytes 0x4D 0x61 0x6E.
    for (std::size_t i = 0; i < data; ++i) {
        const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            Refuse(text[i] == '=' ? "padding before the end" : "a character outside the alphabet", i);
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
        }
    }
    // The last group: two characters carry one byte (4 bits unused), three
    // carry two (2 bits unused); a canonical text leaves those bits zero.
    if (padding == 1) {
        if (bits & 0x3) {
            Refuse("unused bits set before the padding", data - 1);
        }
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (padding == 2) {
        if (bits & 0xF) {
            Refuse("unused bits set before the padding", data - 1);
        }
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    }
    return out;
}

std::string EncodeBase64(const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Full triples go first; a remainder of one or two bytes is padded below, so the output always
    // has (size + 2) / 3 * 4 characters, for example 8 for 4 bytes.
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace platform
