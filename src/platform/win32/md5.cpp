#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "handle.h"
#include "platform/files.h"
#include "platform/md5.h"

namespace platform {

namespace {

bool Ok(NTSTATUS s) { return s >= 0; }

// One provider for the process: opening it is the costly step, and hash
// objects may be made from it on any thread.
BCRYPT_ALG_HANDLE Provider()
{
    static BCRYPT_ALG_HANDLE alg = nullptr;
    static NTSTATUS status = 0;
    static std::once_flag once;
    std::call_once(once, [] { status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0); });
    if (!Ok(status)) {
        throw OsError("MD5: BCryptOpenAlgorithmProvider failed", static_cast<unsigned long>(status));
    }
    return alg;
}

}  // namespace

struct Md5::Impl {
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

Md5::Md5() : impl_(std::make_unique<Impl>())
{
    BCRYPT_ALG_HANDLE alg = Provider();
    DWORD objectSize = 0;
    ULONG got = 0;
    NTSTATUS s = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                   sizeof(objectSize), &got, 0);
    if (!Ok(s)) {
        throw OsError("MD5: BCryptGetProperty failed", static_cast<unsigned long>(s));
    }
    impl_->object.reset(new UCHAR[objectSize]);
    s = BCryptCreateHash(alg, &impl_->hash, impl_->object.get(), objectSize, nullptr, 0, 0);
    if (!Ok(s)) {
        impl_->hash = nullptr;
        throw OsError("MD5: BCryptCreateHash failed", static_cast<unsigned long>(s));
    }
}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t size)
{
    if (impl_->finished) {
        throw std::logic_error("MD5: Update after FinishHex");
    }
    const auto* p = static_cast<const UCHAR*>(data);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        const NTSTATUS s = BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
        if (!Ok(s)) {
            throw OsError("MD5: BCryptHashData failed", static_cast<unsigned long>(s));
        }
        p += chunk;
        size -= chunk;
    }
}

std::string Md5::FinishHex()
{
    if (impl_->finished) {
        throw std::logic_error("MD5: FinishHex called twice");
    }
    UCHAR digest[16];
    const NTSTATUS s = BCryptFinishHash(impl_->hash, digest, sizeof(digest), 0);
    if (!Ok(s)) {
        throw OsError("MD5: BCryptFinishHash failed", static_cast<unsigned long>(s));
    }
    impl_->finished = true;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (UCHAR b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string Md5OfFile(const std::string& path)
{
    // Others may hold the file open (the running executable among them).
    win32::ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.Valid()) {
        return Md5().FinishHex();  // a file that cannot be opened digests as empty
    }
    Md5 md5;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    while (true) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), buf.get(), 1 << 16, &got, nullptr)) {
            return Md5().FinishHex();  // unreadable: as if it could not be opened
        }
        if (got == 0) {
            break;
        }
        md5.Update(buf.get(), got);
    }
    return md5.FinishHex();
}

}  // namespace platform
