// The publisher's tool's check of an installed program folder against an
// update list: which files match, differ or are missing.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "uFileHasher.h"

enum class TCheckState { Matches, Differs, Missing, Error };

struct TCheckLine {
    TCheckState State;
    std::string Path;    // as listed, UTF-8 ("\" between names)
    std::string Detail;  // why, for Error and a Differs settled by size
};

struct TCheckResult {
    std::vector<TCheckLine> Lines;
    // 0 every file matches, 1 some differ or are missing, 2 an error.
    int ExitCode() const;
};

// Compares every file of the list with the one below AProgramDir. Throws
// TPublishError when the list or the folder cannot be read.
TCheckResult CheckInstalled(const std::filesystem::path& AList, const std::filesystem::path& AProgramDir,
                            const std::string& AEncoding, const THashOptions& AHash);

const char* CheckStateText(TCheckState AState);
