// The two jobs of the publisher's tool: making the update list of a release
// folder, and checking an installed program folder against a list.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "uFileHasher.h"
#include "uFileRcd.h"

struct TMakeOptions {
    std::filesystem::path Release;
    std::string MarketCode;
    int Kind = kUpdateKindNormal;
    std::filesystem::path Output;  // empty: DefaultListPath
    std::vector<std::string> Excludes;
    std::string Encoding = "GB2312";
    // When set: a folder laid out as the download server must serve it, every
    // listed file at its path (named in the list's code page) and the list,
    // written last.
    std::filesystem::path Upload;
    THashOptions Hash;
};

struct TMakeResult {
    std::filesystem::path Output;
    std::size_t Files = 0;
    std::uint64_t Bytes = 0;
    std::vector<std::string> Warnings;
};

// Scans, hashes, checks and writes the list: to a temporary file beside the
// output, renamed over it only when everything succeeded. Throws
// TPublishError, naming every refused file, on any failure; the output is
// then untouched.
TMakeResult MakeUpdateList(const TMakeOptions& AOptions);

// The name the updater asks for: the market code, upper-cased as the
// updater does with its command line, + ".dat".
std::string ListFileName(const std::string& AMarketCode);
// That name in the parent of the release folder.
std::filesystem::path DefaultListPath(const std::filesystem::path& ARelease, const std::string& AMarketCode);
// Why a market code cannot name a list (it becomes a file name and part of a
// URL), or empty.
std::string MarketCodeProblem(std::string_view AMarketCode);

// "1.5 KB": the size as the wizard shows it.
std::string SizeText(std::uint64_t ABytes);
// Name, Path, Size, Version and MD5 joined by 0x01.
std::string EntryText(const TFileRcd& ARcd);
// The whole list: "[System]" with "UpdateKind", then "[DownFiles]" with the
// keys 1, 2, 3... in the records' order; lines end CR LF.
std::string FormatUpdateList(std::uint8_t AKind, const std::vector<TFileRcd>& ARecords);

enum class TCheckState { Matches, Differs, Missing, Error };

struct TCheckLine {
    TCheckState State;
    std::string Path;    // as listed, UTF-8 ("\" between names)
    std::string Detail;  // why, for Error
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
