/*
 * Computes SHA-256 digests through one process-wide CNG provider, either piece by piece through
 * Sha256 or over a whole file. Each Sha256 owns one CngHash. Update and Finish first check
 * Finished, so a digest is read once and never fed afterwards; a misuse throws logic_error.
 */
#include <windows.h>

#include <memory>
#include <stdexcept>

#include "cng_hash.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace platform {

namespace {

// One provider for the process, never closed: a digest on another thread may
// still use it while the process ends.
const win32::CngAlgorithm& Sha256Algorithm()
{
    static const win32::CngAlgorithm* const alg = new win32::CngAlgorithm(BCRYPT_SHA256_ALGORITHM, "SHA-256");
    return *alg;
}

Sha256Digest DigestOf(win32::CngHash& hash)
{
    Sha256Digest digest{};
    hash.Finish(digest.data(), static_cast<ULONG>(digest.size()));
    return digest;
}

}  // namespace

struct Sha256::Impl {
    win32::CngHash hash{Sha256Algorithm()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size)
{
    if (impl_->hash.Finished()) {
        throw std::logic_error("SHA-256: Update after Finish");
    }
    impl_->hash.Update(data, size);
}

Sha256Digest Sha256::Finish()
{
    if (impl_->hash.Finished()) {
        throw std::logic_error("SHA-256: Finish called twice");
    }
    return DigestOf(impl_->hash);
}

Sha256Digest Sha256OfFile(const std::string& path)
{
    win32::CngHash hash(Sha256Algorithm());
    // Unlike the MD5 file digest, a failed open or read throws, naming the failed step and the
    // system's text for its code.
    if (const auto failed = hash.UpdateFromFile(path)) {
        throw OsError(std::string("SHA-256: cannot ") + failed->step + " " + path + ": " + ErrorText(failed->code),
                      failed->code);
    }
    return DigestOf(hash);
}

}  // namespace platform
