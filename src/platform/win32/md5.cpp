#include <windows.h>

#include <memory>
#include <stdexcept>

#include "cng_hash.h"
#include "platform/files.h"
#include "platform/md5.h"

namespace platform {

namespace {

// One provider for the process, never closed: a digest on another thread may
// still use it while the process ends.
const win32::CngAlgorithm& Md5Algorithm()
{
    static const win32::CngAlgorithm* const alg = new win32::CngAlgorithm(BCRYPT_MD5_ALGORITHM, "MD5");
    return *alg;
}

std::string HexDigestOf(win32::CngHash& hash)
{
    UCHAR digest[16];
    hash.Finish(digest, sizeof(digest));
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (UCHAR b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace

struct Md5::Impl {
    win32::CngHash hash{Md5Algorithm()};
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t size)
{
    if (impl_->hash.Finished()) {
        throw std::logic_error("MD5: Update after FinishHex");
    }
    impl_->hash.Update(data, size);
}

std::string Md5::FinishHex()
{
    if (impl_->hash.Finished()) {
        throw std::logic_error("MD5: FinishHex called twice");
    }
    return HexDigestOf(impl_->hash);
}

std::string Md5OfFile(const std::string& path)
{
    win32::CngHash hash(Md5Algorithm());
    if (hash.UpdateFromFile(path).has_value()) {
        return Md5().FinishHex();  // a file that cannot be opened or read digests as empty
    }
    return HexDigestOf(hash);
}

}  // namespace platform
