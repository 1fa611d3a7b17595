/*
 * Compares an installed program folder with an update list, one TCheckLine per [DownFiles] entry.
 * A line is settled at once when its entry is invalid, its path cannot be decoded, or its file is
 * absent, not a regular file, or of another size. Every other file is queued as a hash job, and
 * all of them are hashed together by HashFiles. Each digest is then compared with the entry's
 * SHA-256, or with its MD5 when the entry has none. That comparison can turn a provisional Matches
 * into Differs or Error, and ExitCode folds the lines into 0, 1 or 2.
 */
#include "uInstallCheck.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/ini.h"
#include "platform/text.h"
#include "uFileRcd.h"
#include "uNameCodec.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uUpdaterVerdict.h"

namespace fs = std::filesystem;

const char* CheckStateText(TCheckState AState)
{
    switch (AState) {
    case TCheckState::Matches: return "matches";
    case TCheckState::Differs: return "differs";
    case TCheckState::Missing: return "missing";
    case TCheckState::Error: break;
    }
    return "error";
}

int TCheckResult::ExitCode() const
{
    int code = 0;
    for (const TCheckLine& line : Lines) {
        // The first Error returns 2 at once, while Differs or Missing only raise the code to 1.
        // Lines Matches, Missing, Error give 2; Matches, Differs give 1.
        if (line.State == TCheckState::Error) {
            return 2;
        }
        if (line.State != TCheckState::Matches) {
            code = 1;
        }
    }
    return code;
}

namespace {

// The installed file of a list path (UTF-8, "\\" or "/" between names)
// below AProgramDir.
fs::path InstalledPath(const fs::path& AProgramDir, const std::string& APath)
{
    fs::path file = AProgramDir;
    std::size_t start = 0;
    // The <= takes the last name too. For "a\b" (size 3), start 0 adds "a" and moves start to 2.
    // find then gives npos, clamped to 3, so "b" is added and start becomes 4, which ends the
    // loop. Empty names from doubled or leading separators fail end > start and are skipped.
    while (start <= APath.size()) {
        const std::size_t end = std::min(APath.find_first_of("\\/", start), APath.size());
        if (end > start) {
            file /= PathFromUtf8(std::string_view(APath).substr(start, end - start));
        }
        start = end + 1;
    }
    return file;
}

// The line of one valid entry: Missing or Error when that is settled
// without reading the file, else Matches, with the job that reads it.
TCheckLine CheckLineOf(const TFileRcd& ARcd, const std::string& AKey, const fs::path& AProgramDir,
                       const TNameCodec& ACodec, std::optional<THashJob>& AJob)
{
    const std::string display = Printable(ARcd.Path, ACodec);
    const std::optional<std::string> path = ACodec.Decode(ARcd.Path);
    if (!path || path->empty()) {
        return {TCheckState::Error, display,
                path ? "entry " + AKey + " has an empty path" : "the path is not valid " + ACodec.Name()};
    }
    const fs::path file = InstalledPath(AProgramDir, *path);
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // The type is tested before ec, so a missing file counts as Missing whether or not status also
    // set ec.
    if (st.type() == fs::file_type::not_found) {
        return {TCheckState::Missing, display, ""};
    }
    if (ec || !fs::is_regular_file(st)) {
        return {TCheckState::Error, display, ec ? ec.message() : "not a file"};
    }
    // The time is read only when the size was read, and a failure of either becomes an Error line.
    THashJob job{file, display, fs::file_size(file, ec), {}, false};
    if (!ec) {
        job.Time = fs::last_write_time(file, ec);
    }
    if (ec) {
        return {TCheckState::Error, display, ec.message()};
    }
    // A file of another size differs whatever its digest; nothing to read.
    if (ARcd.Bytes >= 0 && job.Size != static_cast<std::uint64_t>(ARcd.Bytes)) {
        return {TCheckState::Differs, display,
                std::to_string(job.Size) + " bytes, the list says " + std::to_string(ARcd.Bytes)};
    }
    // Matches is provisional here: CheckInstalled's hashing may still turn it into Differs or
    // Error.
    AJob = std::move(job);
    return {TCheckState::Matches, display, ""};
}

}  // namespace

TCheckResult CheckInstalled(const fs::path& AList, const fs::path& AProgramDir, const std::string& AEncoding,
                            const THashOptions& AHash)
{
    const TNameCodec codec = MakeCodec(AEncoding);
    std::error_code ec;
    if (!fs::is_directory(AProgramDir, ec)) {
        throw TPublishError("program folder " + Utf8Of(AProgramDir) + " does not exist or is not a folder");
    }
    const platform::IniFile list = platform::IniFile::FromText(ReadWholeFile(AList));
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    const std::vector<std::string> keys = list.ReadSection("DownFiles");
    if (entries.empty()) {
        throw TPublishError(Utf8Of(AList) + " lists no files (no [DownFiles] entries): is it an update list?");
    }

    // Every line first, then the files that are there read together.
    TCheckResult result;
    // Three parallel vectors: job j, the index of its line in result.Lines, and its record. The
    // record pointers point into entries, which outlives them.
    std::vector<THashJob> jobs;
    std::vector<std::size_t> jobLine;
    std::vector<const TFileRcd*> jobRcd;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Keys are read apart from the entries only to name them. An entry beyond the keys read is
        // named by its 1-based position.
        const std::string key = i < keys.size() ? Printable(keys[i], codec) : std::to_string(i + 1);
        // A count that cannot be read is the publisher's mistake, whatever
        // an updater makes of it.
        if (!entries[i].Rcd || entries[i].Problem == TEntryProblem::BadBytes) {
            result.Lines.push_back({TCheckState::Error, "", InvalidEntryText(entries[i], key)});
            continue;
        }
        std::optional<THashJob> job;
        result.Lines.push_back(CheckLineOf(*entries[i].Rcd, key, AProgramDir, codec, job));
        if (job) {
            jobLine.push_back(result.Lines.size() - 1);
            jobRcd.push_back(entries[i].Rcd.get());
            jobs.push_back(std::move(*job));
        }
    }
    THashOptions options = AHash;
    options.StopOnError = false;
    // SHA-256 is computed only when at least one queued record has one; otherwise only MD5 is
    // compared below.
    options.Sha256 = std::any_of(jobRcd.begin(), jobRcd.end(), [](const TFileRcd* r) { return !r->SHA256.empty(); });
    const std::vector<THashResult> hashes = HashFiles(jobs, options);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        TCheckLine& line = result.Lines[jobLine[j]];
        if (!hashes[j].Error.empty()) {
            line.State = TCheckState::Error;
            line.Detail = hashes[j].Error;
        } else if (!jobRcd[j]->SHA256.empty() ? !platform::SameTextAscii(hashes[j].SHA256, jobRcd[j]->SHA256)
                                              : !platform::SameTextAscii(hashes[j].MD5, jobRcd[j]->MD5)) {
            line.State = TCheckState::Differs;
        }
    }
    return result;
}
