// Base64 (RFC 4648, standard alphabet, with padding), strict: a text is
// accepted only in its one canonical form.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Refuses (Base64Error, saying where and why) any character outside the
// alphabet (white space included), a length that is not a multiple of four,
// '=' anywhere but in the last one or two places, and set bits in the unused
// low bits of the last character.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

std::string EncodeBase64(const void* data, std::size_t size);

}  // namespace platform
