// Making the update list of a release folder: the publisher's tool's main
// job, from the scan of the release to the list written (and, when asked,
// signed and laid out for upload).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "uFileHasher.h"
#include "uFileRcd.h"
#include "uFormMaker.h"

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
    // list then gets the SHA-256 of every entry, "Market", "Serial" (none
    // given: the replaced list's + 1 or the UTC time in seconds, whichever
    // is higher), "Expires" when given, the notes with their digest when
    // given, and its signature beside it (".sig"); both written last into
    // Upload.
    std::filesystem::path SignKey;
    std::optional<std::string> Passphrase;
    std::optional<std::uint64_t> Serial;
    std::string Expires;  // YYYY-MM-DD
    std::filesystem::path Notes;
    std::int64_t NowUtc = 0;  // seconds since 1970 UTC; 0: the clock's
    // Smaller forms of the files (make --compress, --delta-from), written
    // into Upload; an entry with forms carries its SHA-256 in an unsigned
    // list too. The build server's tool only.
    TFormsOptions Forms;
};

struct TMakeResult {
    std::filesystem::path Output;
    std::size_t Files = 0;
    std::uint64_t Bytes = 0;
    std::vector<std::string> Warnings;
    std::uint64_t Serial = 0;           // of a signed list
    std::filesystem::path Signature;    // empty when unsigned
    TFormsResult Forms;
};

// Scans, hashes, checks and writes the list: to a temporary file beside the
// output, renamed over it only when everything succeeded. Throws
// TPublishError, naming every refused file, on any failure; the output is
// then untouched.
TMakeResult MakeUpdateList(const TMakeOptions& AOptions);
