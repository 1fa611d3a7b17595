/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The constructor allocates and
 * initializes a digest context, Update feeds bytes into it, and Finish yields the digest once.
 * After that, a flag in Impl turns any further Update or Finish into a logic_error. Sha256OfFile
 * opens a file in binary mode and streams it through these calls in 65536-byte blocks, reporting
 * open and read failures with their errno.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "../portable/internal.h"
#include "crypto.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace platform {

struct Sha256::Impl {
    posix::DigestContext ctx{EVP_MD_CTX_new()};
    bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>())
{
    // Either a failed allocation or a failed init throws, with code 0 instead of an errno.
    if (!impl_->ctx.IsValid() || EVP_DigestInit_ex(impl_->ctx.Get(), EVP_sha256(), nullptr) != 1) {
        throw OsError("SHA-256: EVP_DigestInit_ex failed", 0);
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size)
{
    if (impl_->finished) {
        throw std::logic_error("SHA-256: Update after Finish");
    }
    // Empty input skips the OpenSSL call, so a null pointer with size 0 is accepted.
    if (size > 0 && EVP_DigestUpdate(impl_->ctx.Get(), data, size) != 1) {
        throw OsError("SHA-256: EVP_DigestUpdate failed", 0);
    }
}

Sha256Digest Sha256::Finish()
{
    if (impl_->finished) {
        throw std::logic_error("SHA-256: Finish called twice");
    }
    Sha256Digest digest{};
    unsigned int len = 0;
    // Besides OpenSSL's return value, the written length must equal the digest array's size, so a
    // short result is never returned.
    if (EVP_DigestFinal_ex(impl_->ctx.Get(), digest.data(), &len) != 1 || len != digest.size()) {
        throw OsError("SHA-256: EVP_DigestFinal_ex failed", 0);
    }
    // The flag is set only after success, so a failed Finish leaves it clear.
    impl_->finished = true;
    return digest;
}

Sha256Digest Sha256OfFile(const std::string& path)
{
    const detail::StdFile f(std::fopen(NativePath(path).c_str(), "rb"));
    if (!f.IsValid()) {
        // errno is copied at once, before the message is built with further calls.
        const int code = errno;
        throw OsError("SHA-256: cannot open " + path + ": " + ErrorText(static_cast<unsigned long>(code)),
                      static_cast<unsigned long>(code));
    }
    Sha256 sha;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[1 << 16]);
    std::size_t n;
    // fread returns 0 both at end of file and on error, and ferror below tells them apart.
    while ((n = std::fread(buf.get(), 1, 1 << 16, f.Get())) > 0) {
        sha.Update(buf.get(), n);
    }
    if (std::ferror(f.Get())) {
        const int code = errno;
        throw OsError("SHA-256: cannot read " + path + ": " + ErrorText(static_cast<unsigned long>(code)),
                      static_cast<unsigned long>(code));
    }
    return sha.Finish();
}

}  // namespace platform
