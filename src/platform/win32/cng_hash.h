// CNG digests (internal to the Win32 layer): the provider of an algorithm,
// and one digest made with it.
#pragma once
#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/scoped.h"

namespace platform::win32 {

struct AlgorithmClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(BCRYPT_ALG_HANDLE alg) const { BCryptCloseAlgorithmProvider(alg, 0); }
};

struct HashClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

// An open algorithm provider. Opening one is the costly step; digests may be
// made from one provider on any thread.
class CngAlgorithm {
public:
    // label names the algorithm in errors ("MD5"); OsError when the system
    // has no such provider.
    CngAlgorithm(LPCWSTR id, const char* label);
    BCRYPT_ALG_HANDLE Get() const { return alg_.Get(); }
    const char* Label() const { return label_; }

private:
    Scoped<BCRYPT_ALG_HANDLE, AlgorithmClose> alg_;
    const char* label_;
};

// Why a file could not be digested: the step ("open", "read") and its error.
struct FileReadFailure {
    const char* step;
    unsigned long code;
};

// One digest: fed with Update, read once with Finish. The provider must
// outlive it.
class CngHash {
public:
    explicit CngHash(const CngAlgorithm& algorithm);

    void Update(const void* data, std::size_t size);
    // Feeds a file's whole content, read in 64 KiB blocks while others may
    // hold it open (the running executable among them).
    std::optional<FileReadFailure> UpdateFromFile(const std::string& path);
    // The digest into out, size being the algorithm's digest length.
    void Finish(UCHAR* out, ULONG size);
    bool Finished() const { return finished_; }

private:
    const char* label_;
    std::unique_ptr<UCHAR[]> object_;  // the hash's memory: outlives it
    Scoped<BCRYPT_HASH_HANDLE, HashClose> hash_;
    bool finished_ = false;
};

}  // namespace platform::win32
