/*
 * Copies each release file to its served path below the upload folder, then digests all copies in
 * one HashFiles call. Each copy's MD5 is compared with the record made when the file was scanned.
 * Only after every copy matches are the notes, the list and the signature written, in that order,
 * so the list never names a file that is missing or changed.
 */
#include "uUploadStage.h"

#include <system_error>

#include "uAtomicFile.h"
#include "uPublishError.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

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
        // One error code covers directory creation, copy, size and time. The first failure skips
        // the later steps, and the loop throws for that file.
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
        // Index i pairs ARecords, AFiles and jobs, because jobs are pushed in AFiles order.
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
