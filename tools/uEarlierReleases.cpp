/*
 * Collects, for each file of a release scan, the copies of it found in each earlier folder,
 * digests them in one pooled pass, and returns them grouped by the scan's file index. A folder
 * holding the market's list is an upload folder: only files whose list path it names are looked
 * for, at the name the server uses. Any other folder is a program folder, where the copy sits at
 * the file's own display path. Upload copies keep a pointer to their list record, and their
 * digests must match it before they are kept.
 */
#include "uEarlierReleases.h"

#include <map>
#include <system_error>

#include "platform/ini.h"
#include "platform/text.h"
#include "uFileHasher.h"
#include "uListPlaces.h"
#include "uPublishError.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// A version found, before it is digested.
struct TFound {
    // Index into AScan.Files; the result is indexed the same way, so this decides which file's
    // list the version joins.
    std::size_t File = 0;  // index in the scan
    TEarlierVersion Version;
    // Points at a record held in the lists vector of FindEarlierVersions; null for program-folder
    // copies, which then skip the digest comparison.
    const TFileRcd* Listed = nullptr;  // what an upload folder's list says of it
};

// Adds the version at APath when a file is there.
void AddIfThere(std::vector<TFound>& AFound, std::size_t AFile, const fs::path& APath, std::string ADisplay,
                const TFileRcd* AListed)
{
    std::error_code ec;
    // A missing path, a folder, or a failed check all give false, so a file absent from an earlier
    // folder is skipped rather than treated as an error.
    if (!fs::is_regular_file(APath, ec)) {
        return;
    }
    // The size is read after the check, so a file removed in between leaves ec set and the throw
    // below names it; Sha256 stays empty until the digest is known.
    TFound found{AFile, {APath, std::move(ADisplay), fs::file_size(APath, ec), {}}, AListed};
    if (ec) {
        throw TPublishError("cannot read " + found.Version.Display + ": " + ec.message());
    }
    AFound.push_back(std::move(found));
}

}  // namespace

std::vector<std::vector<TEarlierVersion>> FindEarlierVersions(const std::vector<fs::path>& ADirs,
                                                              const TReleaseScan& AScan,
                                                              const std::string& AMarketCode, unsigned AThreads,
                                                              std::vector<std::string>& AWarnings)
{
    std::vector<TFound> found;
    // The lists of upload folders, kept while their records are pointed at.
    std::vector<std::vector<TListEntry>> lists;
    // At most one list per folder.
    lists.reserve(ADirs.size());
    for (const fs::path& dir : ADirs) {
        std::error_code ec;
        // A bad folder is fatal, unlike a missing file inside it.
        if (!fs::is_directory(dir, ec)) {
            throw TPublishError("earlier release " + Utf8Of(dir) + " does not exist or is not a folder");
        }
        // Copies are shown as the folder as given, a slash, then the display path, e.g.
        // "old/bin/app.exe" for the folder "old".
        const std::string shown = Utf8Of(dir) + "/";
        const fs::path listFile = dir / PathFromUtf8(ListFileName(AMarketCode));
        if (!fs::is_regular_file(listFile, ec)) {
            for (std::size_t i = 0; i < AScan.Files.size(); ++i) {
                const TReleaseFile& f = AScan.Files[i];
                AddIfThere(found, i, dir / PathFromUtf8(f.Display), shown + f.Display, nullptr);
            }
            continue;
        }
        // Entries without a record are not indexed below.
        lists.push_back(ReadDownFiles(platform::IniFile::FromText(ReadWholeFile(listFile))));
        std::map<std::string, const TFileRcd*> byPath;
        for (const TListEntry& entry : lists.back()) {
            if (entry.Rcd) {
                // emplace keeps the first record for a repeated path, so a later duplicate in the
                // list is ignored.
                byPath.emplace(entry.Rcd->Path, entry.Rcd.get());
            }
        }
        for (std::size_t i = 0; i < AScan.Files.size(); ++i) {
            const TReleaseFile& f = AScan.Files[i];
            if (const auto it = byPath.find(f.Path); it != byPath.end()) {
                // The same list path: the server's name of the file is the new one's.
                AddIfThere(found, i, dir / ServedPath(f.Display, f.Path), shown + f.Display, it->second);
            }
        }
    }

    std::vector<THashJob> jobs;
    jobs.reserve(found.size());
    for (const TFound& f : found) {
        std::error_code ec;
        // The modification time read here is what HashFiles compares after reading, so a copy that
        // changes while it is digested fails instead of getting a mixed digest.
        THashJob job{f.Version.File, f.Version.Display, f.Version.Size, fs::last_write_time(f.Version.File, ec),
                     false};
        if (ec) {
            throw TPublishError("cannot read " + f.Version.Display + ": " + ec.message());
        }
        jobs.push_back(std::move(job));
    }
    THashOptions hash;
    hash.Threads = AThreads;
    hash.Sha256 = true;
    // SHA-256 too, since versions are matched to patches by it; any copy that cannot be digested
    // fails the whole call.
    const std::vector<THashResult> digests = HashFilesOrFail(jobs, hash, "cannot digest the earlier versions:");

    // One list per release file, possibly empty; since found was filled folder by folder, each
    // list follows the order of ADirs.
    std::vector<std::vector<TEarlierVersion>> versions(AScan.Files.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        TFound& f = found[k];
        const THashResult& d = digests[k];
        // The MD5 must match, and the SHA-256 also when the list gives one; the comparison ignores
        // ASCII case. A mismatch drops the copy with a warning, not an error.
        if (f.Listed != nullptr &&
            (!platform::SameTextAscii(d.MD5, f.Listed->MD5) ||
             (!f.Listed->SHA256.empty() && !platform::SameTextAscii(d.SHA256, f.Listed->SHA256)))) {
            AWarnings.push_back(f.Version.Display + ": not the file its list names (another digest); no patch"
                                                    " from it");
            continue;
        }
        // digests[k] belongs to found[k] because HashFiles returns one result per job, in job
        // order.
        f.Version.Sha256 = d.SHA256;
        versions[f.File].push_back(std::move(f.Version));
    }
    return versions;
}
