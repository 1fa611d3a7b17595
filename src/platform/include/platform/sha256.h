// SHA-256 digests (Windows CNG in the product, OpenSSL natively), of bytes
// as they arrive or of a whole file.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t size);
    // The object cannot be reused after either of these.
    Sha256Digest Finish();
    std::string FinishHex();  // 64 upper-case hexadecimal digits

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Upper-case hexadecimal form of a digest, as update lists write digests.
std::string HexOf(const Sha256Digest& digest);

Sha256Digest Sha256Of(std::string_view bytes);

// Digest of a file's whole content. Unlike Md5OfFile, a file that cannot be
// opened or read is an error (OsError naming the file and the cause), never
// the digest of nothing.
Sha256Digest Sha256OfFile(const std::string& path);

}  // namespace platform
