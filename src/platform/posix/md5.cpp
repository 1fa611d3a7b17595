/*
 * MD5 through OpenSSL's EVP digest interface, kept inside Impl. Update may be called any number of
 * times before one FinishHex, which returns 32 uppercase hex digits. Any call after FinishHex
 * throws logic_error. Md5OfFile reads a file in 64 KiB chunks and gives the digest of empty input
 * when the file cannot be opened or read.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "../portable/internal.h"
#include "crypto.h"
#include "platform/files.h"
#include "platform/md5.h"

namespace platform {

struct Md5::Impl {
    posix::DigestContext ctx{EVP_MD_CTX_new()};
    // Set by the first successful FinishHex. From then on Update and FinishHex refuse.
    bool finished = false;
};

Md5::Md5() : impl_(std::make_unique<Impl>())
{
    if (!impl_->ctx.IsValid() || EVP_DigestInit_ex(impl_->ctx.Get(), EVP_md5(), nullptr) != 1) {
        throw OsError("MD5: EVP_DigestInit_ex failed", 0);
    }
}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t size)
{
    if (impl_->finished) {
        throw std::logic_error("MD5: Update after FinishHex");
    }
    if (size > 0 && EVP_DigestUpdate(impl_->ctx.Get(), data, size) != 1) {
        throw OsError("MD5: EVP_DigestUpdate failed", 0);
    }
}

std::string Md5::FinishHex()
{
    if (impl_->finished) {
        throw std::logic_error("MD5: FinishHex called twice");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Any length other than 16 bytes is treated as a failure, so the hex output is always 32
    // characters.
    if (EVP_DigestFinal_ex(impl_->ctx.Get(), digest, &len) != 1 || len != 16) {
        throw OsError("MD5: EVP_DigestFinal_ex failed", 0);
    }
    impl_->finished = true;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::string Md5OfFile(const std::string& path)
{
    const detail::StdFile f(std::fopen(NativePath(path).c_str(), "rb"));
    if (!f.IsValid()) {
        return Md5().FinishHex();  // a file that cannot be opened digests as empty
    }
    Md5 md5;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[1 << 16]);
    std::size_t n;
    while ((n = std::fread(buf.get(), 1, 1 << 16, f.Get())) > 0) {
        md5.Update(buf.get(), n);
    }
    if (std::ferror(f.Get())) {
        return Md5().FinishHex();  // unreadable: as if it could not be opened
    }
    return md5.FinishHex();
}

}  // namespace platform
