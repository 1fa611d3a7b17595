// Base64 decoding on arbitrary text: whatever it accepts is the one canonical
// form of its bytes (encoding them again gives the text back) and decodes as
// OpenSSL decodes it; any bytes encode to a text that decodes to them.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/base64.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool accepted = false;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::DecodeBase64(text);
        accepted = true;
    } catch (const platform::Base64Error&) {
    }
    if (accepted) {
        Check(platform::EncodeBase64(bytes.data(), bytes.size()) == text);
        // OpenSSL writes the padding's place as zero bytes.
        std::vector<std::uint8_t> theirs(size / 4 * 3 + 1);
        const int n = EVP_DecodeBlock(theirs.data(), data, static_cast<int>(size));
        Check(n >= 0 && static_cast<std::size_t>(n) >= bytes.size() &&
              static_cast<std::size_t>(n) - bytes.size() <= 2 &&
              std::equal(bytes.begin(), bytes.end(), theirs.begin()));
    }
    const std::string encoded = platform::EncodeBase64(data, size);
    Check(encoded.size() == (size + 2) / 3 * 4);
    Check(platform::DecodeBase64(encoded) == std::vector<std::uint8_t>(data, data + size));
    return 0;
}
