#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "handle.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace platform {

namespace {

bool Ok(NTSTATUS s) { return s >= 0; }

BCRYPT_ALG_HANDLE Provider()
{
    static BCRYPT_ALG_HANDLE alg = nullptr;
    static NTSTATUS status = 0;
    static std::once_flag once;
    std::call_once(once, [] { status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); });
    if (!Ok(status)) {
        throw OsError("SHA-256: BCryptOpenAlgorithmProvider failed", static_cast<unsigned long>(status));
    }
    return alg;
}

[[noreturn]] void FileFailed(const char* what, const std::string& path)
{
    const unsigned long code = GetLastError();
    throw OsError(std::string("SHA-256: cannot ") + what + " " + path + ": " + ErrorText(code), code);
}

}  // namespace

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::unique_ptr<UCHAR[]> object;
    bool finished = false;
    ~Impl()
    {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>())
{
    BCRYPT_ALG_HANDLE alg = Provider();
    DWORD objectSize = 0;
    ULONG got = 0;
    NTSTATUS s = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                   sizeof(objectSize), &got, 0);
    if (!Ok(s)) {
        throw OsError("SHA-256: BCryptGetProperty failed", static_cast<unsigned long>(s));
    }
    impl_->object.reset(new UCHAR[objectSize]);
    s = BCryptCreateHash(alg, &impl_->hash, impl_->object.get(), objectSize, nullptr, 0, 0);
    if (!Ok(s)) {
        impl_->hash = nullptr;
        throw OsError("SHA-256: BCryptCreateHash failed", static_cast<unsigned long>(s));
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size)
{
    if (impl_->finished) {
        throw std::logic_error("SHA-256: Update after Finish");
    }
    const auto* p = static_cast<const UCHAR*>(data);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        const NTSTATUS s = BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
        if (!Ok(s)) {
            throw OsError("SHA-256: BCryptHashData failed", static_cast<unsigned long>(s));
        }
        p += chunk;
        size -= chunk;
    }
}

Sha256Digest Sha256::Finish()
{
    if (impl_->finished) {
        throw std::logic_error("SHA-256: Finish called twice");
    }
    Sha256Digest digest{};
    const NTSTATUS s = BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!Ok(s)) {
        throw OsError("SHA-256: BCryptFinishHash failed", static_cast<unsigned long>(s));
    }
    impl_->finished = true;
    return digest;
}

Sha256Digest Sha256OfFile(const std::string& path)
{
    // Others may hold the file open (the running executable among them).
    win32::ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.Valid()) {
        FileFailed("open", path);
    }
    Sha256 sha;
    constexpr DWORD kBlock = 1 << 16;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    while (true) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), buf.get(), kBlock, &got, nullptr)) {
            FileFailed("read", path);
        }
        if (got == 0) {
            break;
        }
        sha.Update(buf.get(), got);
    }
    return sha.Finish();
}

}  // namespace platform
