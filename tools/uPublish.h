// The two jobs of the publisher's tool: making the update list of a release
// folder, and checking an installed program folder against a list.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uFileHasher.h"
#include "uFileRcd.h"
#include "uListWriter.h"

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
    // Signing (make --sign): the private key file and its passphrase. The
    // list then gets the SHA-256 of every entry, "Serial" (none given: the
    // replaced list's + 1 or the UTC time in seconds, whichever is higher),
    // "Expires" when given, the notes with their digest when given, and its
    // signature beside it (".sig"); both written last into Upload.
    std::filesystem::path SignKey;
    std::optional<std::string> Passphrase;
    std::optional<std::uint64_t> Serial;
    std::string Expires;  // YYYY-MM-DD
    std::filesystem::path Notes;
    std::int64_t NowUtc = 0;  // seconds since 1970 UTC; 0: the clock's
};

struct TMakeResult {
    std::filesystem::path Output;
    std::size_t Files = 0;
    std::uint64_t Bytes = 0;
    std::vector<std::string> Warnings;
    std::uint64_t Serial = 0;           // of a signed list
    std::filesystem::path Signature;    // empty when unsigned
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
// Warns about an expiry date less than this many days away.
constexpr int kExpiryWarningDays = 30;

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
