/*
 * Wraps Windows CNG hashing. CngAlgorithm opens a provider for an algorithm id. CngHash creates a
 * hash object on that provider, feeds it data or a whole file, and finishes into a caller's
 * buffer. CngHash allocates the hash object's memory itself, sized by the provider's
 * BCRYPT_OBJECT_LENGTH property. Failing CNG calls throw OsError carrying the NTSTATUS and the
 * algorithm's label.
 */
#include "cng_hash.h"

#include <string>

#include "handle.h"
#include "platform/files.h"

namespace platform::win32 {

namespace {

// NTSTATUS success and informational codes are non-negative, so only negative values count as
// failures.
bool Ok(NTSTATUS s) { return s >= 0; }

[[noreturn]] void Failed(const char* label, const char* call, NTSTATUS s)
{
    throw OsError(std::string(label) + ": " + call + " failed", static_cast<unsigned long>(s));
}

}  // namespace

CngAlgorithm::CngAlgorithm(LPCWSTR id, const char* label) : label_(label)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    const NTSTATUS s = BCryptOpenAlgorithmProvider(&alg, id, nullptr, 0);
    if (!Ok(s)) {
        Failed(label_, "BCryptOpenAlgorithmProvider", s);
    }
    alg_.Reset(alg);
}

CngHash::CngHash(const CngAlgorithm& algorithm) : label_(algorithm.Label())
{
    DWORD objectSize = 0;
    ULONG got = 0;
    NTSTATUS s = BCryptGetProperty(algorithm.Get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                   sizeof(objectSize), &got, 0);
    if (!Ok(s)) {
        Failed(label_, "BCryptGetProperty", s);
    }
    // CNG keeps its hash state in this caller-provided buffer of objectSize bytes.
    object_.reset(new UCHAR[objectSize]);
    BCRYPT_HASH_HANDLE hash = nullptr;
    s = BCryptCreateHash(algorithm.Get(), &hash, object_.get(), objectSize, nullptr, 0, 0);
    if (!Ok(s)) {
        Failed(label_, "BCryptCreateHash", s);
    }
    hash_.Reset(hash);
}

void CngHash::Update(const void* data, std::size_t size)
{
    const auto* p = static_cast<const UCHAR*>(data);
    while (size > 0) {
        // BCryptHashData takes a ULONG length, so larger inputs go in slices of 0x40000000 bytes.
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        const NTSTATUS s = BCryptHashData(hash_.Get(), const_cast<PUCHAR>(p), chunk, 0);
        if (!Ok(s)) {
            Failed(label_, "BCryptHashData", s);
        }
        p += chunk;
        size -= chunk;
    }
}

std::optional<FileReadFailure> CngHash::UpdateFromFile(const std::string& path)
{
    // Sharing read, write and delete access lets the file be hashed while other handles keep it
    // open.
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.IsValid()) {
        // Open and read failures are returned with GetLastError instead of being thrown, unlike
        // CNG failures.
        return FileReadFailure{"open", GetLastError()};
    }
    constexpr DWORD kBlock = 1 << 16;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    while (true) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), buf.get(), kBlock, &got, nullptr)) {
            return FileReadFailure{"read", GetLastError()};
        }
        // A successful read of 0 bytes marks the end of the file.
        if (got == 0) {
            return std::nullopt;
        }
        Update(buf.get(), got);
    }
}

void CngHash::Finish(UCHAR* out, ULONG size)
{
    const NTSTATUS s = BCryptFinishHash(hash_.Get(), out, size, 0);
    if (!Ok(s)) {
        Failed(label_, "BCryptFinishHash", s);
    }
    // The flag is set only after BCryptFinishHash succeeded.
    finished_ = true;
}

}  // namespace platform::win32
