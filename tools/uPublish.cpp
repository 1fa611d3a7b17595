/*
 * MakeUpdateList performs the whole make: it checks options, resolves places and picks the signed
 * [System] keys. It then scans and digests the release, builds the records and any compressed or
 * delta forms, and formats the list. After that it checks the list's size and how it reads back,
 * signs it, stages the upload, and only then commits the list and writes the signature beside it.
 * The anonymous-namespace helpers each cover one of these steps and throw TPublishError to stop
 * the run.
 */
#include "uPublish.h"

#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "platform/ini.h"
#include "uAtomicFile.h"
#include "uFileForms.h"
#include "uListPlaces.h"
#include "uListRecords.h"
#include "uListSigning.h"
#include "uListWriter.h"
#include "uNameCodec.h"
#include "uPeVersion.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"
#include "uUploadStage.h"

namespace fs = std::filesystem;

namespace {

void CheckKindAndMarketCode(const TMakeOptions& AOptions)
{
    // Only 0, 1 and 2 are kinds; the value is later narrowed to uint8_t for the writer.
    if (AOptions.Kind < 0 || AOptions.Kind > 2) {
        throw TPublishError("the update kind must be 0 (normal), 1 (silent) or 2 (mandatory)");
    }
    if (const std::string problem = MarketCodeProblem(AOptions.MarketCode); !problem.empty()) {
        throw TPublishError(problem + ": '" + AOptions.MarketCode + "'");
    }
}

// The release's files, each one the updater can take.
TReleaseScan ScanForPublishing(const TMakeOptions& AOptions, const TNameCodec& ACodec)
{
    // Refused files stop the whole run, and all of them are named at once.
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
        // A file version is read only for .exe and .dll names.
        jobs.push_back({f.Source, f.Display, f.Size, f.Time, HasVersionResourceKind(Utf8Of(f.Source.filename()))});
    }
    return HashFilesOrFail(jobs, AHash, "cannot digest every file:");
}

bool SameRecord(const TFileRcd& a, const TFileRcd& b)
{
    // Every field is compared, including Bytes, the exact size behind the display text.
    return a.Name == b.Name && a.Path == b.Path && a.Size == b.Size && a.Version == b.Version && a.MD5 == b.MD5 &&
           a.SHA256 == b.SHA256 && a.Bytes == b.Bytes;
}

void CheckFormsOptions(const TFormsOptions& AForms, const TPlaces& APlaces)
{
    // Without forms, no encoder or upload folder is needed.
    if (!AForms.Wanted()) {
        return;
    }
    RequireFormEncoder(AForms.Compress ? "--compress" : "--delta-from");
    if (APlaces.Upload.empty()) {
        throw TPublishError("--compress and --delta-from go with --upload: the forms are written there");
    }
    if (AForms.Level < 1 || AForms.Level > kMaxFormLevel) {
        throw TPublishError("the zstd level must be 1 to " + std::to_string(kMaxFormLevel));
    }
}

// Section "Forms": the lines of each content once, in the records' order.
std::string FormsSectionText(const std::vector<TFileRcd>& ARecords,
                             const std::map<std::string, std::vector<TFileForm>>& AForms)
{
    // The section starts with a blank line, which keeps it apart from the list text it is appended
    // to.
    std::string text = "\r\n[";
    text.append(kFormsSection).append("]\r\n");
    std::set<std::string> written;
    for (const TFileRcd& rcd : ARecords) {
        const auto found = AForms.find(rcd.SHA256);
        // Forms are written once per content: when two records share a SHA-256, the second one's
        // insert fails and it is skipped.
        if (found == AForms.end() || !written.insert(rcd.SHA256).second) {
            continue;
        }
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            text.append(FormKey(rcd.SHA256, i)).append("=").append(FormValue(found->second[i])).append("\r\n");
        }
    }
    return text;
}

// Reads the text back as the updater reads it: what it would see must be
// what was meant.
void CheckReadBack(const std::string& AText, int AKind, const std::vector<TFileRcd>& ARecords,
                   const TReleaseScan& AScan, const std::map<std::string, std::vector<TFileForm>>& AForms)
{
    const platform::IniFile list = platform::IniFile::FromText(AText);
    // The forms are checked before the entries, since both come from the same parsed text.
    if (ReadFileForms(list) != AForms) {
        throw TPublishError("internal error: the list's forms do not read back as written");
    }
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    if (ReadUpdateKind(list) != AKind || entries.size() != ARecords.size()) {
        throw TPublishError("internal error: the list does not read back as written");
    }
    for (std::size_t i = 0; i < ARecords.size(); ++i) {
        if (!entries[i].Rcd || !SameRecord(*entries[i].Rcd, ARecords[i])) {
            // The notes record is appended after the scanned files, so its index lies past Files
            // and its path names it.
            const std::string& name = i < AScan.Files.size() ? AScan.Files[i].Display : ARecords[i].Path;
            throw TPublishError(name + ": the updater would read its entry differently");
        }
    }
}

std::int64_t NowUtcSeconds(const TMakeOptions& AOptions)
{
    // A NowUtc other than 0 fixes the time, so serials and expiry checks can be repeated; 0 means
    // the system clock.
    if (AOptions.NowUtc != 0) {
        return AOptions.NowUtc;
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

TMakeResult MakeUpdateList(const TMakeOptions& AOptions)
{
    CheckKindAndMarketCode(AOptions);
    const TNameCodec codec = MakeCodec(AOptions.Encoding);
    TMakeResult result;
    const TPlaces places = ResolvePlaces(AOptions.Release, AOptions.Output, AOptions.Upload, AOptions.MarketCode,
                                         result.Warnings);
    result.Output = places.Named;
    const bool sign = !AOptions.SignKey.empty();
    // These options only make sense in a signed list, so they are refused without --sign.
    if (!sign && (AOptions.Serial || !AOptions.Expires.empty() || !AOptions.Notes.empty())) {
        throw TPublishError("--serial, --expires and --notes go with --sign");
    }
    CheckFormsOptions(AOptions.Forms, places);
    TSignedSystem system;
    TSignedParts signedParts;
    if (sign) {
        system = SignedSystemKeys(AOptions.MarketCode, AOptions.Serial, AOptions.Expires, NowUtcSeconds(AOptions),
                                  places.Output, result.Warnings);
        result.Serial = system.Serial;
        if (!AOptions.Notes.empty()) {
            signedParts.Notes = AOptions.Notes;
            signedParts.NotesText = ReadNotes(AOptions.Notes);
        }
    }
    // Made first: an unwritable place fails before any file is read.
    TAtomicFile file(places.Output);

    const TReleaseScan scan = ScanForPublishing(AOptions, codec);
    THashOptions hash = AOptions.Hash;
    // SHA-256 is computed only when a signature or forms need it.
    hash.Sha256 = sign || AOptions.Forms.Wanted();
    const std::vector<THashResult> hashes = DigestRelease(scan, hash);
    std::vector<TFileRcd> records = MakeRecords(scan, hashes, result.Warnings);
    if (AOptions.Forms.Wanted()) {
        result.Forms = MakeFileForms(places.Upload, scan, records, AOptions.Forms, AOptions.MarketCode,
                                     hash.Threads, result.Warnings);
        // Forms are found by their file's SHA-256: an unsigned list names it
        // where a file has forms and nowhere else, as before.
        for (TFileRcd& rcd : records) {
            // A signed list keeps every SHA-256; an unsigned one keeps only those of files that
            // have forms.
            if (!sign && !result.Forms.Forms.contains(rcd.SHA256)) {
                rcd.SHA256.clear();
            }
        }
    }
    for (const TReleaseFile& f : scan.Files) {
        // The total counts release files only, never the notes.
        result.Bytes += f.Size;
    }
    WarnAboutKeyBuffer(records.size(), result.Warnings);
    // The notes record goes into a copy used for the list, so records, the upload and result.Files
    // hold release files alone.
    std::vector<TFileRcd> listed = records;
    if (!signedParts.Notes.empty()) {
        listed.push_back(NotesRecord(signedParts.NotesText, records));
    }
    std::string text = FormatUpdateList(static_cast<std::uint8_t>(AOptions.Kind), listed, system.Keys);
    if (!result.Forms.Forms.empty()) {
        text += FormsSectionText(listed, result.Forms.Forms);
    }
    // Size is checked after the forms are appended, because the updater's limit covers the whole
    // text.
    if (static_cast<std::int64_t>(text.size()) > kMaxListBytes) {
        throw TPublishError("the list would be " + std::to_string(text.size()) + " bytes; the updater takes at most " +
                            std::to_string(kMaxListBytes));
    }
    CheckReadBack(text, AOptions.Kind, listed, scan, result.Forms.Forms);
    if (sign) {
        // The signature covers exactly the text that read back correctly and is written below.
        signedParts.Signature = SignList(AOptions.SignKey, AOptions.Passphrase, text);
    }
    if (!places.Upload.empty()) {
        // The upload gets the release records, the finished text under the updater's name, and the
        // notes and signature.
        StageUpload(places.Upload, scan.Files, records, text, ListFileName(AOptions.MarketCode), hash, signedParts);
    }
    file.Write(text);
    file.Commit();
    if (sign) {
        result.Signature = places.Output;
        // The signature sits beside the list as its path + ".sig" and is written only after the
        // list is committed.
        result.Signature += ".sig";
        WriteFileAtomically(result.Signature, signedParts.Signature);
    }
    result.Files = records.size();
    return result;
}
