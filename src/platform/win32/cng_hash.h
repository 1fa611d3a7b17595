// CNG digests (internal to the Win32 layer): the provider of an algorithm,
// and one digest made with it.
#pragma once
#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace platform::win32 {

// An open algorithm provider. Opening one is the costly step; digests may be
// made from one provider on any thread.
class CngAlgorithm {
public:
    // label names the algorithm in errors ("MD5"); OsError when the system
    // has no such provider.
    CngAlgorithm(LPCWSTR id, const char* label);
    ~CngAlgorithm();
    CngAlgorithm(const CngAlgorithm&) = delete;
    CngAlgorithm& operator=(const CngAlgorithm&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return alg_; }
    const char* Label() const { return label_; }

private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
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
    ~CngHash();
    CngHash(const CngHash&) = delete;
    CngHash& operator=(const CngHash&) = delete;

    void Update(const void* data, std::size_t size);
    // Feeds a file's whole content, read in 64 KiB blocks while others may
    // hold it open (the running executable among them).
    std::optional<FileReadFailure> UpdateFromFile(const std::string& path);
    // The digest into out, size being the algorithm's digest length.
    void Finish(UCHAR* out, ULONG size);
    bool Finished() const { return finished_; }

private:
    const char* label_;
    std::unique_ptr<UCHAR[]> object_;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    bool finished_ = false;
};

}  // namespace platform::win32
