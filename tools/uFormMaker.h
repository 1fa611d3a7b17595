// The smaller forms of a release's files, made for the upload folder: a
// zstd-compressed copy of each file, and patches from its earlier versions
// (zstd --patch-from with long-distance matching), each within the bounds of
// the updater's decoder, each decoded again before it is kept. They lie in
// UPLOAD/_forms, named by their SHA-256, and the list names them in section
// "Forms" (uFileForms.h). Built natively only: the Windows tool has no
// encoder (RequireFormEncoder).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uFileForms.h"
#include "uFileRcd.h"
#include "uReleaseScan.h"

constexpr int kDefaultFormLevel = 19;
constexpr int kMaxFormLevel = 22;  // zstd's highest level

struct TFormsOptions {
    bool Compress = false;  // a compressed copy where it saves a tenth
    // Earlier releases to patch from: program folders, or upload folders
    // holding their list (MARKET.dat) beside the files.
    std::vector<std::filesystem::path> DeltaFrom;
    int Level = kDefaultFormLevel;
    // A line per file as its forms are made (from any thread, one at a time).
    std::function<void(const std::string&)> Progress;

    bool Wanted() const { return Compress || !DeltaFrom.empty(); }
};

struct TFormsResult {
    // By the SHA-256 (upper case) of the file they decode to: a compressed
    // copy first, then patches in the order of the earlier releases given.
    std::map<std::string, std::vector<TFileForm>> Forms;
    std::size_t Compressed = 0;
    std::size_t Patches = 0;
    std::uint64_t Bytes = 0;  // of every form
};

// Makes the forms of the release's files (ARecords: their records, in the
// scan's order, each with its SHA-256) into AUpload/_forms, AThreads files
// at once; files of the same content share them. A patch the updater could
// not apply (its base beyond kZstdMaxBaseBytes, the file beyond the
// decoder's window) and an earlier upload's copy that is not the file its
// list names are skipped with a warning. Throws TPublishError when a file
// cannot be read, changes meanwhile, or a form cannot be written.
TFormsResult MakeFileForms(const std::filesystem::path& AUpload, const TReleaseScan& AScan,
                           const std::vector<TFileRcd>& ARecords, const TFormsOptions& AOptions,
                           const std::string& AMarketCode, unsigned AThreads, std::vector<std::string>& AWarnings);

