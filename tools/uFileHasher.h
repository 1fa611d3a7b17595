// MD5 digests (and versions of executables) of many files, on a small pool
// of threads, each file re-checked for changes once it has been read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct THashJob {
    std::filesystem::path File;
    std::string Display;                   // for messages
    std::uint64_t Size = 0;                // as scanned
    std::filesystem::file_time_type Time;  // as scanned
    bool ReadVersion = false;
};

struct THashResult {
    std::string MD5;      // 32 upper-case hexadecimal digits
    std::string SHA256;   // 64 upper-case hexadecimal digits, when asked for
    std::string Version;  // file version of an executable, or empty
    std::string Error;    // empty when the digest is good; else names the file and the cause
};

struct THashOptions {
    unsigned Threads = 2;
    // Also the SHA-256 of each file, from the same reading.
    bool Sha256 = false;
    // Stop reading further files after the first error (their results stay
    // empty): making a list fails on any error, checking goes on.
    bool StopOnError = true;
    // Called on the hashing thread after the first block of a file has been
    // read: lets tests change a file while it is read.
    std::function<void(const THashJob&)> AfterFirstBlock;
};

// One result per job, in the jobs' order. A file whose size or modification
// time differs after reading from what the scan saw, or whose byte count
// differs from that size, gets an error: its digest would describe no
// single state of the file.
std::vector<THashResult> HashFiles(const std::vector<THashJob>& AJobs, const THashOptions& AOptions);

// HashFiles, failing with TPublishError (AHead, then each file's error)
// when any file cannot be digested.
std::vector<THashResult> HashFilesOrFail(const std::vector<THashJob>& AJobs, const THashOptions& AOptions,
                                         const std::string& AHead);
