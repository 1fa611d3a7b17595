/*
 * Digests many files on a thread pool. HashFiles sorts the jobs largest first, and each worker
 * streams its file through MD5, and SHA-256 when asked, using a buffer kept per thread. After the
 * last block, the bytes read, the current size and the modification time are compared with what
 * the scan saw, so a digest comes only from a file that held still. When asked, the same open file
 * then serves as a TByteSource for the executable's version. HashFilesOrFail turns every per-file
 * error into one TPublishError.
 */
#include "uFileHasher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>

#include "platform/md5.h"
#include "platform/sha256.h"
#include "uDigest.h"
#include "uPeVersion.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// 1 MiB: the size of each read and of each thread's buffer.
constexpr std::size_t kBlockSize = 1 << 20;

// A file opened for reading, unbuffered (reads go in whole blocks).
class TInputFile : public TByteSource {
public:
    explicit TInputFile(const fs::path& APath) : FFile(OpenForReading(APath))
    {
        if (!FFile) {
            FError = std::strerror(errno);
            return;
        }
        // No stdio buffer: reads already come in whole blocks, so a second buffer would only add a
        // copy.
        std::setvbuf(FFile.get(), nullptr, _IONBF, 0);
    }

    bool IsOpen() const { return FFile != nullptr; }
    const std::string& Error() const { return FError; }

    // Bytes read, 0 at the end; sets Error() on a read failure.
    std::size_t Read(void* ABuffer, std::size_t ASize)
    {
        const std::size_t n = std::fread(ABuffer, 1, ASize, FFile.get());
        // A short read by itself is the end of the file; only ferror marks a failure, and errno is
        // taken while it still describes that failure.
        if (n < ASize && std::ferror(FFile.get())) {
            FError = std::strerror(errno);
        }
        return n;
    }

    // Set from the bytes actually read, after the content check has passed.
    void SetSize(std::uint64_t ASize) { FSize = ASize; }
    std::uint64_t Size() const override { return FSize; }

    // Used after hashing, when the stream sits at the end; the seek makes each read independent of
    // where the last one stopped. A short read gives false.
    bool ReadAt(std::uint64_t AOffset, void* ABuffer, std::size_t ASize) override
    {
        return SeekTo(FFile.get(), AOffset) && std::fread(ABuffer, 1, ASize, FFile.get()) == ASize;
    }

private:
    TFilePtr FFile;
    std::string FError;
    std::uint64_t FSize = 0;
};

// Errors go into the result instead of being thrown, so one bad file does not stop the other
// workers.
THashResult HashOne(const THashJob& AJob, unsigned char* ABuffer, const THashOptions& AOptions)
{
    THashResult result;
    TInputFile file(AJob.File);
    if (!file.IsOpen()) {
        result.Error = "cannot open " + AJob.Display + ": " + file.Error();
        return result;
    }
    platform::Md5 md5;
    std::optional<platform::Sha256> sha;
    if (AOptions.Sha256) {
        sha.emplace();
    }
    std::uint64_t total = 0;
    bool first = true;
    while (true) {
        const std::size_t n = file.Read(ABuffer, kBlockSize);
        // Checked before n == 0, so a failed read that returned nothing is not taken for the end
        // of the file.
        if (!file.Error().empty()) {
            result.Error = "cannot read " + AJob.Display + ": " + file.Error();
            return result;
        }
        if (n == 0) {
            break;
        }
        md5.Update(ABuffer, n);
        if (sha) {
            sha->Update(ABuffer, n);
        }
        total += n;
        // Runs once per file, after its first non-empty block; an empty file never triggers it.
        if (first && AOptions.AfterFirstBlock) {
            AOptions.AfterFirstBlock(AJob);
        }
        first = false;
    }
    std::error_code ec;
    const std::uint64_t sizeAfter = fs::file_size(AJob.File, ec);
    // The time is read only if the size was; otherwise ec stays set and the test below rejects the
    // file anyway.
    const fs::file_time_type timeAfter = ec ? fs::file_time_type() : fs::last_write_time(AJob.File, ec);
    // For example, if the scan saw 1000 bytes and the file grew to 1200 while it was read, total
    // is 1200, so the error reads "(1000 bytes when scanned, 1200 read)". The time test also
    // catches a rewrite to the same size.
    if (ec || total != AJob.Size || sizeAfter != AJob.Size || timeAfter != AJob.Time) {
        result.Error = AJob.Display + " changed while it was read (" + std::to_string(AJob.Size) +
                       " bytes when scanned, " + std::to_string(total) +
                       " read); publish from a folder that nothing writes to";
        return result;
    }
    result.MD5 = md5.FinishHex();
    if (sha) {
        result.SHA256 = sha->FinishHex();
    }
    // The version is read only from a file whose content check has passed.
    if (AJob.ReadVersion) {
        file.SetSize(total);
        result.Version = ReadPeFileVersion(file);
    }
    return result;
}

}  // namespace

std::vector<THashResult> HashFiles(const std::vector<THashJob>& AJobs, const THashOptions& AOptions)
{
    std::vector<THashResult> results(AJobs.size());
    // Largest first, so that one big file does not end up alone at the end.
    std::vector<std::size_t> order(AJobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps equal sizes in job order; results are still stored at each job's own
    // index.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return AJobs[a].Size > AJobs[b].Size; });
    // A thread count of 0 becomes 1, and anything over 64 becomes 64.
    RunParallel(order.size(), std::clamp<unsigned>(AOptions.Threads, 1, 64), [&](std::size_t k) {
        // Allocated on the thread's first file and reused for every later file on that thread.
        thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
        THashResult& result = results[order[k]];
        try {
            result = HashOne(AJobs[order[k]], buffer.get(), AOptions);
        } catch (const std::exception& e) {
            // Exceptions from the version reader or the callback become this file's error instead
            // of escaping the pool.
            result.Error = AJobs[order[k]].Display + ": " + e.what();
        }
        // A failed list is failed anyway: stop reading.
        return result.Error.empty() || !AOptions.StopOnError;
    });
    return results;
}

std::vector<THashResult> HashFilesOrFail(const std::vector<THashJob>& AJobs, const THashOptions& AOptions,
                                         const std::string& AHead)
{
    std::vector<THashResult> hashes = HashFiles(AJobs, AOptions);
    std::vector<std::string> errors;
    for (const THashResult& h : hashes) {
        if (!h.Error.empty()) {
            errors.push_back(h.Error);
        }
    }
    if (!errors.empty()) {
        // The heading comes first, then one error per failed file, in job order.
        throw TPublishError(Lines(AHead, errors));
    }
    return hashes;
}
