// MD5 digests (Windows CNG in the product, OpenSSL natively).
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void Update(const void* data, std::size_t size);
    // 32 upper-case hexadecimal digits; the object cannot be reused after.
    std::string FinishHex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Digest of a file's whole content; a file that cannot be opened is digested
// as empty content.
std::string Md5OfFile(const std::string& path);

}  // namespace platform
