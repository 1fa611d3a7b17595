// Finding the files of a release folder and the names they get in the update
// list, with everything the updater would refuse or mishandle refused here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "uNameCodec.h"

struct TReleaseFile {
    std::filesystem::path Source;           // the file on disk
    std::string Display;                    // relative path, UTF-8, "/" between names
    std::string Name;                       // file name in the list's code page
    std::string Path;                       // relative path in the code page, "\" between names
    std::uint64_t Size = 0;                 // when scanned
    std::filesystem::file_time_type Time;   // when scanned
};

struct TReleaseScan {
    std::vector<TReleaseFile> Files;   // sorted by Path, byte by byte
    std::vector<std::string> Refused;  // one line per refused file, naming it
};

// Walks ARoot, following symbolic links. Files and folders matching one of
// AExcludes are left out (see MatchesExclude). Fails with TPublishError when
// the folder cannot be read, holds a symbolic-link loop or a broken link.
TReleaseScan ScanRelease(const std::filesystem::path& ARoot, const TNameCodec& ACodec,
                         const std::vector<std::string>& AExcludes);

// Exclusion patterns: "*" matches within one name, "**" across folders, "?"
// one character; ASCII letters match in either case. A pattern with "/" (or
// "\") is matched against the path below the release folder, any other
// against the name alone, at any depth. A matching folder is left out whole.
bool MatchesExclude(std::string_view APattern, std::string_view ARelPath, std::string_view AName);

// Why a file name (UTF-8) cannot be a Windows file name the updater can
// write, or empty when it can.
std::string NameProblem(std::string_view AName);

// The whole content of a file; throws TPublishError naming the file and the
// cause when it cannot be opened or read.
std::string ReadWholeFile(const std::filesystem::path& APath);

// UTF-8 form of a path, for messages and matching.
std::string Utf8Of(const std::filesystem::path& APath);
std::filesystem::path PathFromUtf8(std::string_view AText);
