/*
 * Makes the stored forms of a release's files: a compressed copy of each distinct content, and
 * patches from its earlier versions. MakeFileForms finds the earlier versions. PlanJobs folds
 * files with the same SHA-256 into one job and picks usable bases, and TFormJobs then runs the
 * jobs on a pool, largest first. Each form is written through a TFormFile under a unique temporary
 * name, synced, checked, and only then renamed to its own SHA-256. The forms are finally gathered
 * by content SHA-256, with counts and a byte total.
 */
#include "uFormMaker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>

#include "platform/sha256.h"
#include "platform/text.h"
#include "uDigest.h"
#include "uEarlierReleases.h"
#include "uListRecords.h"
#include "uPublishError.h"
#include "uToolPlatform.h"
#include "uZstdEncoder.h"

namespace fs = std::filesystem;

namespace {

// A form written under a temporary name in the forms folder, renamed to its
// SHA-256 when kept, removed when not.
class TFormFile {
public:
    explicit TFormFile(const fs::path& AFolder) : FFolder(AFolder)
    {
        // Shared by every thread and every instance, so two workers in one process never try the
        // same name.
        static std::atomic<unsigned> counter{0};
        while (!FFile.IsOpen()) {
            std::string name = ".form.";
            name.append(std::to_string(CurrentProcessId())).append(".").append(std::to_string(counter++));
            FPath = AFolder / name.append(".tmp");
            FFile = CreateNewFile(FPath);
            // An existing name (EEXIST) moves on to the next number; any other failure throws.
            if (!FFile.IsOpen() && errno != EEXIST) {
                FPath.clear();
                throw TPublishError("cannot write in " + Utf8Of(AFolder) + ": " + std::strerror(errno));
            }
        }
    }
    ~TFormFile()
    {
        // Closes the descriptor before the removal; after Keep the path is empty, and the renamed
        // form stays.
        FFile = TFileDescriptor();
        if (!FPath.empty()) {
            std::error_code ec;
            fs::remove(FPath, ec);
        }
    }
    TFormFile(const TFormFile&) = delete;
    TFormFile& operator=(const TFormFile&) = delete;

    void Write(std::string_view AData)
    {
        if (!FFile.WriteAll(AData)) {
            Fail("cannot write");
        }
        // Tracks exactly the bytes written, so the final name is the digest of the form itself,
        // not of the release file.
        FSha.Update(AData.data(), AData.size());
    }
    // On disk, closed, readable at Path().
    void Close()
    {
        if (!FFile.Sync() || !FFile.Close()) {
            Fail("cannot write");
        }
    }
    const fs::path& Path() const { return FPath; }
    // Renamed to its SHA-256 + ".zst"; that SHA-256.
    std::string Keep()
    {
        std::string sha = FSha.FinishHex();
        std::error_code ec;
        // Two identical forms get the same name; the rename then replaces the earlier one with the
        // same bytes.
        fs::rename(FPath, FFolder / (sha + ".zst"), ec);
        if (ec) {
            throw TPublishError("cannot rename " + Utf8Of(FPath) + ": " + ec.message());
        }
        // Clearing the path hands the file over, so the destructor no longer removes it.
        FPath.clear();
        return sha;
    }

private:
    [[noreturn]] void Fail(const char* AWhat) const
    {
        throw TPublishError(std::string(AWhat) + " " + Utf8Of(FPath) + ": " + std::strerror(errno));
    }

    fs::path FFolder;
    fs::path FPath;
    TFileDescriptor FFile;
    platform::Sha256 FSha;
};

// The forms of one content: the first release file that has it, and the
// earlier versions (other contents) it is patched from.
struct TJob {
    std::size_t File = 0;
    // Counts the files beyond the first; used only in the progress line.
    std::size_t Alike = 0;  // further files of the same content
    std::vector<TEarlierVersion> Bases;
    std::vector<TFileForm> Forms;
};

std::string Percent(std::uint64_t APart, std::uint64_t AWhole)
{
    char text[32];
    // For example, 250 of 1000 bytes gives "25.0%". Empty files never get a job, so AWhole is not
    // zero here.
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(APart) / static_cast<double>(AWhole));
    return text;
}

// The jobs of the release, in its order: every content that is not empty
// when compressing, else those with an earlier version to patch from.
std::vector<TJob> PlanJobs(const TReleaseScan& AScan, const std::vector<TFileRcd>& ARecords,
                           const std::vector<std::vector<TEarlierVersion>>& AEarlier, bool ACompress,
                           std::vector<std::string>& AWarnings)
{
    std::vector<TJob> jobs;
    std::map<std::string, std::size_t> byContent;
    std::map<std::string, std::set<std::string>> judged;  // content -> earlier contents seen for it
    std::set<std::string> tooLarge;                        // contents warned about as beyond the window
    for (std::size_t i = 0; i < AScan.Files.size(); ++i) {
        const TReleaseFile& f = AScan.Files[i];
        const std::string& sha = ARecords[i].SHA256;
        // Besides making no job, this keeps Percent from dividing by zero.
        if (f.Size == 0) {
            continue;  // nothing is smaller than nothing
        }
        // The first file with a content creates the job. Later files only raise Alike, but their
        // earlier versions still join that job's bases.
        const auto [at, added] = byContent.emplace(sha, jobs.size());
        if (added) {
            jobs.push_back({i, 0, {}, {}});
        } else {
            ++jobs[at->second].Alike;
        }
        TJob& job = jobs[at->second];
        for (const TEarlierVersion& v : AEarlier[i]) {
            // Skips a base with the same content as the new file, and a base content already
            // judged for this content, so a copy found in several folders or through several alike
            // files is weighed once.
            if (v.Sha256 == sha || !judged[sha].insert(v.Sha256).second) {
                continue;
            }
            // The new size is checked alone first. If it alone is the problem, the warning is
            // given once per content and no bases are added.
            if (const std::string window = PatchBoundProblem(0, f.Size); !window.empty()) {
                if (tooLarge.insert(sha).second) {
                    AWarnings.push_back(f.Display + ": no patches: " + window + "; it comes compressed or whole");
                }
            } else if (const std::string base = PatchBoundProblem(v.Size, f.Size); !base.empty()) {
                AWarnings.push_back(f.Display + ": no patch from " + v.Display + ": " + base);
            } else {
                job.Bases.push_back(v);
            }
        }
    }
    // Without compression, a job with no bases would make nothing, so it is dropped; with
    // compression, every job stays.
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [&](const TJob& j) { return !ACompress && j.Bases.empty(); }),
               jobs.end());
    return jobs;
}

class TFormJobs {
public:
    TFormJobs(const fs::path& AFolder, const TReleaseScan& AScan, const std::vector<TFileRcd>& ARecords,
              const TFormsOptions& AOptions, std::size_t ACount)
        : FFolder(AFolder), FScan(AScan), FRecords(ARecords), FOptions(AOptions), FCount(ACount)
    {
    }

    void Run(TJob& AJob)
    {
        // Runs on pool threads. The referenced inputs are only read; FDone is the only shared
        // state that changes, and it is guarded.
        std::vector<std::string> said;
        // A patch must be smaller than what would come otherwise.
        const std::uint64_t beat = FOptions.Compress ? Compress(AJob, said) : FScan.Files[AJob.File].Size;
        if (!AJob.Bases.empty()) {
            Patch(AJob, beat, said);
        }
        Report(AJob, said);
    }

private:
    // The compressed copy where it saves a tenth; what a patch must beat.
    std::uint64_t Compress(TJob& AJob, std::vector<std::string>& ASaid)
    {
        const TReleaseFile& f = FScan.Files[AJob.File];
        const std::string& sha = FRecords[AJob.File].SHA256;
        TFormFile out(FFolder);
        const std::optional<std::uint64_t> bytes =
            CompressFile(f.Source, f.Display, f.Size, sha, FOptions.Level, f.Size - (f.Size + 9) / 10,
                         [&](std::string_view AData) { out.Write(AData); });
        if (!bytes) {
            ASaid.push_back("not compressed (saves less than a tenth)");
            // Returning here destroys out, which removes its partial temporary.
            return f.Size;
        }
        out.Close();
        // Reopened only after Sync and Close, so the check reads the bytes as stored.
        const TFilePtr copy = OpenForReading(out.Path());
        if (!copy) {
            throw TPublishError("cannot read " + Utf8Of(out.Path()) + ": " + std::strerror(errno));
        }
        // What is on disk is what the server will send.
        CheckForm([&](char* ABuffer, std::size_t ASize) { return std::fread(ABuffer, 1, ASize, copy.get()); }, {},
                  f.Size, sha, "the compressed copy of " + f.Display);
        AJob.Forms.push_back({TFormKind::Compressed, static_cast<std::int64_t>(*bytes), out.Keep()});
        ASaid.push_back("compressed to " + Percent(*bytes, f.Size));
        return *bytes;
    }

    // A patch from each base that comes out smaller than ABeat bytes.
    void Patch(TJob& AJob, std::uint64_t ABeat, std::vector<std::string>& ASaid)
    {
        const TReleaseFile& f = FScan.Files[AJob.File];
        const std::string& sha = FRecords[AJob.File].SHA256;
        // Both the file and each base are read whole into memory and checked against their digests
        // again, since they could have changed after hashing.
        const std::string data = ReadChecked(f.Source, f.Display, sha);
        for (const TEarlierVersion& base : AJob.Bases) {
            const std::string from = ReadChecked(base.File, base.Display, base.Sha256);
            const std::string patch = MakePatch(from, data, FOptions.Level);
            // A patch that only ties the bound is dropped too: with a bound of 600, a 600-byte
            // patch is rejected.
            if (patch.size() >= ABeat) {
                ASaid.push_back("no patch from " + base.Display + " (" + Percent(patch.size(), f.Size) +
                                ", not smaller)");
                continue;
            }
            std::size_t at = 0;
            // The reader serves the in-memory patch in chunks, with at marking the position; it
            // returns 0 at the end. The base's bytes go with it.
            CheckForm(
                [&](char* ABuffer, std::size_t ASize) {
                    const std::size_t n = std::min(ASize, patch.size() - at);
                    std::copy_n(patch.data() + at, n, ABuffer);
                    at += n;
                    return n;
                },
                from, f.Size, sha, "the patch of " + f.Display + " from " + base.Display);
            // Written only after the check, so a rejected patch never leaves a temporary.
            TFormFile out(FFolder);
            out.Write(patch);
            out.Close();
            AJob.Forms.push_back(
                {TFormKind::Patch, static_cast<std::int64_t>(patch.size()), out.Keep(), base.Sha256});
            ASaid.push_back("patch from " + base.Display + " " + Percent(patch.size(), f.Size));
        }
    }

    // The whole file, which must still be the one digested.
    static std::string ReadChecked(const fs::path& AFile, const std::string& ADisplay, const std::string& ASha256)
    {
        std::string data = ReadWholeFile(AFile);
        // The hex digest is compared without regard to ASCII case.
        if (!platform::SameTextAscii(platform::HexOf(platform::Sha256Of(data)), ASha256)) {
            throw TPublishError(ADisplay + " changed while it was read; publish from folders that nothing writes to");
        }
        return data;
    }

    void Report(const TJob& AJob, const std::vector<std::string>& ASaid)
    {
        if (!FOptions.Progress) {
            return;
        }
        // Appended piece by piece: "..." + a temporary string trips GCC 12's
        // false -Wrestrict in optimised builds.
        const TReleaseFile& f = FScan.Files[AJob.File];
        std::string line = f.Display;
        line.append(", ").append(SizeText(f.Size));
        if (AJob.Alike > 0) {
            line.append(" (and ").append(std::to_string(AJob.Alike)).append(AJob.Alike == 1 ? " file" : " files");
            line.append(" alike)");
        }
        for (std::size_t i = 0; i < ASaid.size(); ++i) {
            line.append(i == 0 ? ": " : ", ").append(ASaid[i]);
        }
        // The line is built outside the lock; only the count and the Progress call are serialised,
        // so lines are numbered in the order jobs finish.
        const std::lock_guard<std::mutex> lock(FMutex);
        std::string counted = "[";
        counted.append(std::to_string(++FDone)).append("/").append(std::to_string(FCount)).append("] ");
        FOptions.Progress(counted.append(line));
    }

    // Held by reference, not copied: the objects passed to the constructor must outlive every Run.
    const fs::path& FFolder;
    const TReleaseScan& FScan;
    const std::vector<TFileRcd>& FRecords;
    const TFormsOptions& FOptions;
    const std::size_t FCount;
    std::mutex FMutex;
    std::size_t FDone = 0;
};

}  // namespace

TFormsResult MakeFileForms(const fs::path& AUpload, const TReleaseScan& AScan, const std::vector<TFileRcd>& ARecords,
                           const TFormsOptions& AOptions, const std::string& AMarketCode, unsigned AThreads,
                           std::vector<std::string>& AWarnings)
{
    // With no DeltaFrom, there is one empty list per file, so PlanJobs finds no bases.
    const std::vector<std::vector<TEarlierVersion>> earlier =
        AOptions.DeltaFrom.empty()
            ? std::vector<std::vector<TEarlierVersion>>(AScan.Files.size())
            : FindEarlierVersions(AOptions.DeltaFrom, AScan, AMarketCode, AThreads, AWarnings);
    std::vector<TJob> jobs = PlanJobs(AScan, ARecords, earlier, AOptions.Compress, AWarnings);
    TFormsResult result;
    // Nothing to make: this returns before the forms folder is created.
    if (jobs.empty()) {
        return result;
    }
    const fs::path folder = AUpload / kFormsFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw TPublishError("cannot make the folder " + Utf8Of(folder) + ": " + ec.message());
    }
    // Largest first, so that one big file does not end up alone at the end.
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return AScan.Files[jobs[a].File].Size > AScan.Files[jobs[b].File].Size;
    });
    TFormJobs run(folder, AScan, ARecords, AOptions, jobs.size());
    // Each job's Forms is written only by the worker that runs it, and is read below.
    RunParallel(order.size(), std::clamp<unsigned>(AThreads, 1, 64), [&](std::size_t k) {
        run.Run(jobs[order[k]]);
        return true;
    });
    for (TJob& job : jobs) {
        for (const TFileForm& form : job.Forms) {
            // Each form counts under its kind, and its bytes join the total.
            ++(form.Kind == TFormKind::Patch ? result.Patches : result.Compressed);
            result.Bytes += static_cast<std::uint64_t>(form.Bytes);
        }
        if (!job.Forms.empty()) {
            // Keyed by content SHA-256, so alike files share the forms. A job with no forms leaves
            // no entry, for example when compression saved too little and no patch beat the whole
            // size.
            result.Forms[ARecords[job.File].SHA256] = std::move(job.Forms);
        }
    }
    return result;
}
