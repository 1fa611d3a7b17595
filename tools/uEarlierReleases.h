// The earlier versions of a release's files, for patches: found in program
// folders (the file at the same relative path) and in upload folders (the
// file that their list names at the same path, where the server has it).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "uFileRcd.h"
#include "uReleaseScan.h"

struct TEarlierVersion {
    std::filesystem::path File;
    std::string Display;  // the folder given and the path below it, UTF-8
    std::uint64_t Size = 0;
    std::string Sha256;   // upper case
};

// For each file of AScan (in its order), its versions below ADirs, each
// digested, in the order of ADirs. A folder holding the list of AMarketCode
// (MARKET.dat) is an upload folder: a copy there that is not the file its
// list names (MD5, and SHA-256 where given) is left out with a warning.
// Throws TPublishError when a folder or a version cannot be read.
std::vector<std::vector<TEarlierVersion>> FindEarlierVersions(const std::vector<std::filesystem::path>& ADirs,
                                                              const TReleaseScan& AScan,
                                                              const std::string& AMarketCode, unsigned AThreads,
                                                              std::vector<std::string>& AWarnings);
