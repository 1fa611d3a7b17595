#include "uPublish.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/ini.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "uAtomicFile.h"
#include "uKeyFile.h"
#include "uListTrust.h"
#include "uNameCodec.h"
#include "uPeVersion.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// A path longer than this, below a program folder and its "Update\" or
// "Backup\", risks the 259 characters of Windows' ANSI file functions.
constexpr std::size_t kLongPathWarning = 200;
constexpr std::size_t kWin32KeyBuffer = 16384;

// Path holds the UTF-8 form of a possibly foreign path; undecodable bytes
// appear as \xNN.
std::string Printable(std::string_view ABytes, const TNameCodec& ACodec)
{
    if (const std::optional<std::string> text = ACodec.Decode(ABytes)) {
        return *text;
    }
    std::string out;
    for (const char c : ABytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x80) {
            out += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

bool SameRecord(const TFileRcd& a, const TFileRcd& b)
{
    return a.Name == b.Name && a.Path == b.Path && a.Size == b.Size && a.Version == b.Version && a.MD5 == b.MD5 &&
           a.SHA256 == b.SHA256 && a.Bytes == b.Bytes;
}

bool IsInside(const fs::path& APath, const fs::path& AFolder)
{
    auto p = APath.begin();
    for (const fs::path& element : AFolder) {
        if (element.empty()) {
            continue;  // the empty last element of a path ending in a separator
        }
        if (p == APath.end() || !SameNameElement(*p, element)) {
            return false;
        }
        ++p;
    }
    return true;
}

// What a file's place in the release means for the clients, as warnings:
// nothing here is wrong for certain, but each is rarely meant.
void WarnAbout(const TReleaseFile& AFile, std::vector<std::string>& AWarnings)
{
    const std::string display = AFile.Display;
    const std::string name = platform::UpperAscii(Utf8Of(AFile.Source.filename()));
    const std::string top = platform::UpperAscii(display.substr(0, display.find('/')));
    const bool atRoot = display.find('/') == std::string::npos;
    if (IsNoteFile(AFile.Path)) {
        AWarnings.push_back(display + ": the updater fetches Note.txt beside the list by itself, and does not"
                                      " apply a changed listed Note.txt again; leave it out (--exclude Note.txt)");
    } else if (atRoot && (name == "UPDATE.INI" || name == "PROXY.INI")) {
        AWarnings.push_back(display + ": replaces every client's own " + Utf8Of(AFile.Source.filename()) +
                                      " (download URL or proxy settings)");
    } else if (!atRoot && (top == "UPDATE" || top == "BACKUP" || top == "LOGS")) {
        const std::string warning = display.substr(0, display.find('/')) +
                                    "/: the updater's own working folders (Update, Backup, Logs) are"
                                    " rarely meant to be published; its files are listed";
        if (std::find(AWarnings.begin(), AWarnings.end(), warning) == AWarnings.end()) {
            AWarnings.push_back(warning);
        }
    }
}

// What signing adds beside the list: the notes' bytes and the signature.
struct TSignedParts {
    std::filesystem::path Notes;
    std::string NotesText;
    std::string Signature;  // DER; empty when unsigned
};

// Copies every file to its place below AUpload and digests the copies, then
// writes the list there: a server that serves the folder while it fills
// never offers a list whose files are not all in place.
void StageUpload(const fs::path& AUpload, const std::vector<TReleaseFile>& AFiles,
                 const std::vector<TFileRcd>& ARecords, const std::string& AListText, const std::string& AListName,
                 const THashOptions& AHash, const TSignedParts& ASigned)
{
    std::vector<THashJob> jobs;
    std::error_code ec;
    for (const TReleaseFile& f : AFiles) {
        const fs::path target = AUpload / ServedPath(f.Display, f.Path);
        fs::create_directories(target.parent_path(), ec);
        if (!ec) {
            fs::copy_file(f.Source, target, fs::copy_options::overwrite_existing, ec);
        }
        THashJob job{target, Utf8Of(target), 0, {}, false};
        if (!ec) {
            job.Size = fs::file_size(target, ec);
        }
        if (!ec) {
            job.Time = fs::last_write_time(target, ec);
        }
        if (ec) {
            throw TPublishError("cannot copy " + f.Display + " to " + Utf8Of(target) + ": " + ec.message());
        }
        jobs.push_back(std::move(job));
    }
    const std::vector<THashResult> hashes = HashFiles(jobs, AHash);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!hashes[i].Error.empty()) {
            throw TPublishError(hashes[i].Error);
        }
        if (hashes[i].MD5 != ARecords[i].MD5) {
            throw TPublishError(AFiles[i].Display + " changed while it was copied to " + jobs[i].Display);
        }
    }
    if (!ASigned.NotesText.empty() || !ASigned.Notes.empty()) {
        WriteFileAtomically(AUpload / kNotesName, ASigned.NotesText);
    }
    WriteFileAtomically(AUpload / PathFromUtf8(AListName), AListText);
    if (!ASigned.Signature.empty()) {
        WriteFileAtomically(AUpload / PathFromUtf8(AListName + ".sig"), ASigned.Signature);
    }
}

}  // namespace

std::string MarketCodeProblem(std::string_view AMarketCode)
{
    if (AMarketCode.empty()) {
        return "the market code is empty";
    }
    if (AMarketCode.size() > 64) {
        return "the market code is longer than 64 characters";
    }
    if (AMarketCode.front() == '.') {
        return "the market code begins with '.'";
    }
    for (const char c : AMarketCode) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.')) {
            return "the market code may hold only letters, digits, '-', '_' and '.' (it names the list"
                   " file and is part of its URL)";
        }
    }
    return {};
}

fs::path DefaultListPath(const fs::path& ARelease, const std::string& AMarketCode)
{
    std::error_code ec;
    fs::path release = fs::weakly_canonical(fs::absolute(ARelease), ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(ARelease) + ": " + ec.message());
    }
    if (release.filename().empty()) {
        release = release.parent_path();
    }
    if (!release.has_relative_path()) {
        throw TPublishError("the release folder is a root folder: give the list's place with --output");
    }
    return release.parent_path() / PathFromUtf8(ListFileName(AMarketCode));
}

std::string ListFileName(const std::string& AMarketCode)
{
    // The updater upper-cases the market code of its command line before it
    // asks for the list; a case-sensitive server must have that name.
    return platform::UpperAscii(AMarketCode) + ".dat";
}

std::string SizeText(std::uint64_t ABytes)
{
    if (ABytes < 1024) {
        return std::to_string(ABytes) + " B";
    }
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(ABytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

namespace {

void CheckKindAndMarketCode(const TMakeOptions& AOptions)
{
    if (AOptions.Kind < 0 || AOptions.Kind > 2) {
        throw TPublishError("the update kind must be 0 (normal), 1 (silent) or 2 (mandatory)");
    }
    if (const std::string problem = MarketCodeProblem(AOptions.MarketCode); !problem.empty()) {
        throw TPublishError(problem + ": '" + AOptions.MarketCode + "'");
    }
}

// Where the list and the upload folder go, resolved: neither may lie inside
// the release (the next run would publish them), nor the release inside the
// upload folder.
struct TPlaces {
    fs::path Output;  // absolute
    fs::path Upload;  // absolute, empty when none
};

TPlaces ResolvePlaces(const TMakeOptions& AOptions, TMakeResult& AResult)
{
    std::error_code ec;
    if (!fs::is_directory(AOptions.Release, ec)) {
        throw TPublishError(fs::exists(AOptions.Release, ec)
                                ? Utf8Of(AOptions.Release) + " is not a folder"
                                : "release folder " + Utf8Of(AOptions.Release) + " does not exist");
    }
    AResult.Output = AOptions.Output.empty() ? DefaultListPath(AOptions.Release, AOptions.MarketCode)
                                             : AOptions.Output;
    const fs::path release = fs::canonical(AOptions.Release, ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(AOptions.Release) + ": " + ec.message());
    }
    TPlaces places;
    places.Output = fs::weakly_canonical(fs::absolute(AResult.Output), ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(AResult.Output) + ": " + ec.message());
    }
    if (IsInside(places.Output, release)) {
        throw TPublishError("the list " + Utf8Of(AResult.Output) +
                            " would lie inside the release folder; write it elsewhere (the default is the"
                            " release folder's parent)");
    }
    if (!AOptions.Upload.empty()) {
        places.Upload = fs::weakly_canonical(fs::absolute(AOptions.Upload), ec);
        if (ec || IsInside(places.Upload, release) || IsInside(release, places.Upload)) {
            throw TPublishError("the upload folder " + Utf8Of(AOptions.Upload) +
                                " must be neither inside the release folder nor around it");
        }
    }
    if (fs::is_directory(places.Output, ec)) {
        throw TPublishError(Utf8Of(AResult.Output) + " is a folder; --output takes the list's file name");
    }
    if (Utf8Of(places.Output.filename()) != ListFileName(AOptions.MarketCode)) {
        AResult.Warnings.push_back("the updater asks for " + ListFileName(AOptions.MarketCode) + "; publish " +
                                   Utf8Of(places.Output.filename()) + " under that name");
    }
    return places;
}

// The release's files, each one the updater can take.
TReleaseScan ScanForPublishing(const TMakeOptions& AOptions, const TNameCodec& ACodec)
{
    TReleaseScan scan = ScanRelease(AOptions.Release, ACodec, AOptions.Excludes);
    if (!scan.Refused.empty()) {
        throw TPublishError(Lines("refused, the updater would reject or mishandle these files:", scan.Refused));
    }
    if (scan.Files.empty()) {
        throw TPublishError("no files to publish in " + Utf8Of(AOptions.Release) +
                            (AOptions.Excludes.empty() ? "" : " (after the exclusions)"));
    }
    return scan;
}

std::vector<THashResult> DigestRelease(const TReleaseScan& AScan, const THashOptions& AHash)
{
    std::vector<THashJob> jobs;
    jobs.reserve(AScan.Files.size());
    for (const TReleaseFile& f : AScan.Files) {
        jobs.push_back({f.Source, f.Display, f.Size, f.Time, HasVersionResourceKind(Utf8Of(f.Source.filename()))});
    }
    std::vector<THashResult> hashes = HashFiles(jobs, AHash);
    std::vector<std::string> errors;
    for (const THashResult& h : hashes) {
        if (!h.Error.empty()) {
            errors.push_back(h.Error);
        }
    }
    if (!errors.empty()) {
        throw TPublishError(Lines("cannot digest every file:", errors));
    }
    return hashes;
}

// One record per file, in the scan's order; an entry longer than the
// updater reads is refused, what is rarely meant is warned about.
std::vector<TFileRcd> MakeRecords(const TReleaseScan& AScan, const std::vector<THashResult>& AHashes,
                                  TMakeResult& AResult)
{
    std::vector<TFileRcd> records;
    records.reserve(AScan.Files.size());
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < AScan.Files.size(); ++i) {
        const TReleaseFile& f = AScan.Files[i];
        TFileRcd rcd{f.Name, f.Path, SizeText(f.Size), AHashes[i].Version, AHashes[i].MD5, AHashes[i].SHA256};
        rcd.Bytes = static_cast<std::int64_t>(f.Size);
        const std::size_t length = EntryText(rcd).size();
        if (length > platform::IniFile::kMaxValueBytes) {
            errors.push_back(f.Display + ": its list entry would be " + std::to_string(length) +
                             " bytes; the updater reads only " +
                             std::to_string(platform::IniFile::kMaxValueBytes));
        }
        WarnAbout(f, AResult.Warnings);
        if (f.Path.size() > kLongPathWarning) {
            AResult.Warnings.push_back(f.Display + ": a path of " + std::to_string(f.Path.size()) +
                                       " bytes may pass the 259 characters Windows allows below the program"
                                       " folder");
        }
        AResult.Bytes += f.Size;
        records.push_back(std::move(rcd));
    }
    if (!errors.empty()) {
        throw TPublishError(Lines("refused:", errors));
    }
    return records;
}

// This updater's reader lists every key; one built on the Win32 profile
// functions lists them through 16 KiB, each name with its zero byte.
void WarnAboutKeyBuffer(std::size_t ACount, std::vector<std::string>& AWarnings)
{
    std::size_t keyBytes = 0;
    std::size_t seen = 0;
    while (seen < ACount && keyBytes + std::to_string(seen + 1).size() + 1 <= kWin32KeyBuffer - 2) {
        keyBytes += std::to_string(++seen).size() + 1;
    }
    if (seen < ACount) {
        AWarnings.push_back("the list has " + std::to_string(ACount) +
                            " entries; an updater that reads keys through the Win32 16 KiB buffer sees only"
                            " the first " + std::to_string(seen));
    }
}

// Reads the text back as the updater reads it: what it would see must be
// what was meant.
void CheckReadBack(const std::string& AText, int AKind, const std::vector<TFileRcd>& ARecords,
                   const TReleaseScan& AScan)
{
    const platform::IniFile list = platform::IniFile::FromText(AText);
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    if (ReadUpdateKind(list) != AKind || entries.size() != ARecords.size()) {
        throw TPublishError("internal error: the list does not read back as written");
    }
    for (std::size_t i = 0; i < ARecords.size(); ++i) {
        if (!entries[i].Rcd || !SameRecord(*entries[i].Rcd, ARecords[i])) {
            const std::string& name = i < AScan.Files.size() ? AScan.Files[i].Display : ARecords[i].Path;
            throw TPublishError(name + ": the updater would read its entry differently");
        }
    }
}

}  // namespace

namespace {

std::int64_t NowUtcSeconds(const TMakeOptions& AOptions)
{
    if (AOptions.NowUtc != 0) {
        return AOptions.NowUtc;
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The serial of the list being replaced, when it has one.
std::uint64_t ReplacedSerial(const fs::path& AOutput)
{
    std::error_code ec;
    if (!fs::is_regular_file(AOutput, ec)) {
        return 0;
    }
    const platform::IniFile list = platform::IniFile::FromText(ReadWholeFile(AOutput));
    return ParseSerial(ReadListClaims(list).Serial).value_or(0);
}

// "Serial" and "Expires" of a signed list; refuses a date that is not one or
// that has passed, warns about one that is near.
std::vector<std::pair<std::string, std::string>> SignedSystemKeys(const TMakeOptions& AOptions, const fs::path& AOutput,
                                                                  TMakeResult& AResult)
{
    const std::int64_t now = NowUtcSeconds(AOptions);
    std::vector<std::pair<std::string, std::string>> keys;
    if (AOptions.Serial) {
        AResult.Serial = *AOptions.Serial;
    } else {
        const std::uint64_t replaced = ReplacedSerial(AOutput);
        AResult.Serial = std::max(replaced + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
    }
    keys.emplace_back("Serial", std::to_string(AResult.Serial));
    if (!AOptions.Expires.empty()) {
        const std::optional<TListDate> date = ParseListDate(AOptions.Expires);
        if (!date) {
            throw TPublishError("--expires takes a date as YYYY-MM-DD, not '" + AOptions.Expires + "'");
        }
        const std::int64_t end = UtcSecondsOf(*date) + 86400;
        if (end <= now) {
            throw TPublishError("--expires " + AOptions.Expires + " has passed: every updater would refuse the list");
        }
        if (end - now < static_cast<std::int64_t>(kExpiryWarningDays) * 86400) {
            AResult.Warnings.push_back("the list expires on " + AOptions.Expires + " (UTC), in less than " +
                                       std::to_string(kExpiryWarningDays) +
                                       " days: publish a new one before then, or updaters refuse it");
        }
        keys.emplace_back("Expires", AOptions.Expires);
    }
    return keys;
}

// The record of the notes: the updater fetches them beside the list and
// shows them only when the signed list names them with this digest.
TFileRcd NotesRecord(const std::string& ANotesText, const std::vector<TFileRcd>& ARecords)
{
    for (const TFileRcd& rcd : ARecords) {
        if (platform::SameTextAscii(rcd.Path, kNotesName)) {
            throw TPublishError(std::string("the release folder holds ") + kNotesName +
                                " itself; leave it out (--exclude) or drop --notes");
        }
    }
    const platform::Sha256Digest sha = platform::Sha256Of(ANotesText);
    platform::Md5 md5;
    md5.Update(ANotesText.data(), ANotesText.size());
    TFileRcd rcd{kNotesName, kNotesName, SizeText(ANotesText.size()), "", md5.FinishHex(), platform::HexOf(sha)};
    rcd.Bytes = static_cast<std::int64_t>(ANotesText.size());
    return rcd;
}

std::string SignList(const TMakeOptions& AOptions, const std::string& AText)
{
    RequireSigningKeys("make --sign");
    const std::vector<std::uint8_t> der = SignWithKeyFile(AOptions.SignKey, AOptions.Passphrase, AText);
    return std::string(der.begin(), der.end());
}

}  // namespace

TMakeResult MakeUpdateList(const TMakeOptions& AOptions)
{
    CheckKindAndMarketCode(AOptions);
    const TNameCodec codec = MakeCodec(AOptions.Encoding);
    TMakeResult result;
    const TPlaces places = ResolvePlaces(AOptions, result);
    const bool sign = !AOptions.SignKey.empty();
    if (!sign && (AOptions.Serial || !AOptions.Expires.empty() || !AOptions.Notes.empty())) {
        throw TPublishError("--serial, --expires and --notes go with --sign");
    }
    std::vector<std::pair<std::string, std::string>> systemKeys;
    TSignedParts signedParts;
    if (sign) {
        systemKeys = SignedSystemKeys(AOptions, places.Output, result);
        if (!AOptions.Notes.empty()) {
            signedParts.Notes = AOptions.Notes;
            signedParts.NotesText = ReadWholeFile(AOptions.Notes);
            if (static_cast<std::int64_t>(signedParts.NotesText.size()) > kMaxListBytes) {
                throw TPublishError(Utf8Of(AOptions.Notes) + ": notes of " +
                                    std::to_string(signedParts.NotesText.size()) + " bytes; the updater takes at most " +
                                    std::to_string(kMaxListBytes));
            }
        }
    }
    // Made first: an unwritable place fails before any file is read.
    TAtomicFile file(places.Output);

    const TReleaseScan scan = ScanForPublishing(AOptions, codec);
    THashOptions hash = AOptions.Hash;
    hash.Sha256 = sign;
    const std::vector<THashResult> hashes = DigestRelease(scan, hash);
    std::vector<TFileRcd> records = MakeRecords(scan, hashes, result);
    WarnAboutKeyBuffer(records.size(), result.Warnings);
    std::vector<TFileRcd> listed = records;
    if (!signedParts.Notes.empty()) {
        listed.push_back(NotesRecord(signedParts.NotesText, records));
    }
    const std::string text = FormatUpdateList(static_cast<std::uint8_t>(AOptions.Kind), listed, systemKeys);
    if (static_cast<std::int64_t>(text.size()) > kMaxListBytes) {
        throw TPublishError("the list would be " + std::to_string(text.size()) + " bytes; the updater takes at most " +
                            std::to_string(kMaxListBytes));
    }
    CheckReadBack(text, AOptions.Kind, listed, scan);
    if (sign) {
        signedParts.Signature = SignList(AOptions, text);
    }
    if (!places.Upload.empty()) {
        StageUpload(places.Upload, scan.Files, records, text, ListFileName(AOptions.MarketCode), hash, signedParts);
    }
    file.Write(text);
    file.Commit();
    if (sign) {
        result.Signature = places.Output;
        result.Signature += ".sig";
        WriteFileAtomically(result.Signature, signedParts.Signature);
    }
    result.Files = records.size();
    return result;
}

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
    while (start <= APath.size()) {
        const std::size_t end = std::min(APath.find_first_of("\\/", start), APath.size());
        if (end > start) {
            file /= PathFromUtf8(std::string_view(APath).substr(start, end - start));
        }
        start = end + 1;
    }
    return file;
}

std::string InvalidEntryText(const TListEntry& AEntry, const std::string& AKey)
{
    switch (AEntry.Problem) {
    case TEntryProblem::TooFewFields:
        return "entry " + AKey + ": fewer than five fields (" + AEntry.Reason + ")";
    case TEntryProblem::UnsafeName:
        return "entry " + AKey +
               ": its path names no file Windows keeps as written (a device such as CON, a character Windows"
               " refuses, a dot or blank at the end of a name, or a name over 255 characters)";
    case TEntryProblem::PathTooLong:
        return "entry " + AKey + ": its path is too long for the program folder";
    case TEntryProblem::ReservedPath:
        return "entry " + AKey + ": its path lies in Temp\\, the updater's own working folder";
    case TEntryProblem::BadBytes:
        return "entry " + AKey + ": its byte count (seventh field) is not a decimal number";
    case TEntryProblem::NoSha256:
    case TEntryProblem::UnsafePath:
    case TEntryProblem::None:
        break;
    }
    return "entry " + AKey + ": its path leaves the program folder";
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
    if (st.type() == fs::file_type::not_found) {
        return {TCheckState::Missing, display, ""};
    }
    if (ec || !fs::is_regular_file(st)) {
        return {TCheckState::Error, display, ec ? ec.message() : "not a file"};
    }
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
    std::vector<THashJob> jobs;
    std::vector<std::size_t> jobLine;
    std::vector<const TFileRcd*> jobRcd;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string key = i < keys.size() ? Printable(keys[i], codec) : std::to_string(i + 1);
        if (!entries[i].Rcd) {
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
