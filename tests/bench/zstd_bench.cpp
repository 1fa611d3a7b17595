// Decoding speed of the zstd sink against the zstd command, in the same run:
// a patch (zstd -19 --patch-from=OLD NEW) and a compressed copy (zstd -19
// NEW), both made here with the zstd command, each decoded by the sink (the
// base read with ReadZstdBase, the frame read in 64 KiB pieces, the output
// written to a file) and by `zstd -d` into a file, from a warm page cache.
// Every output is compared with NEW. Prints the best times of ZSTD_ROUNDS
// (5) and the speed ratio, zstd's time over the sink's (1.00: as fast), and
// zstd's time on an empty frame: its process start-up, part of its times.
//
// Usage: zstd_bench OLD NEW   (tests/bench/zstd_peers.sh picks a real pair)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>
#include <unistd.h>

#include "platform/files.h"
#include "uZstdSink.h"

namespace {

// <chrono> does not build with the GB2312 execution character set.
double NowSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Quoted(const std::string& APath)
{
    std::string q = "'";
    for (char c : APath) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

void Run(const std::string& ACommand)
{
    if (std::system(ACommand.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", ACommand.c_str());
        std::exit(1);
    }
}

bool SameFile(const std::string& AGot, const std::string& AWant)
{
    std::string got, want;
    return platform::ReadWholeFile(AGot, got) && platform::ReadWholeFile(AWant, want) && got == want;
}

struct TBest {
    double Sink = 1e9;
    double Zstd = 1e9;
};

TBest Measure(const std::string& AFrame, const std::string& ABase, const std::string& ANew, const std::string& AOut,
              int ARounds)
{
    const std::int64_t size = platform::FileSizeOf(ANew);
    const std::string zstd = "zstd -d -q -f" + (ABase.empty() ? std::string() : " --patch-from=" + Quoted(ABase)) +
                             " " + Quoted(AFrame) + " -o " + Quoted(AOut);
    TBest best;
    for (int round = 0; round < ARounds; ++round) {
        double start = NowSeconds();
        {
            platform::OutputFile file(AOut);
            TFileSink out(file);
            TZstdSink sink(out, size, ABase.empty() ? std::string() : ReadZstdBase(ABase));
            if (!platform::ReadFilePieces(AFrame, [&](const void* AData, std::size_t ASize) { sink.Write(AData, ASize); })) {
                std::fprintf(stderr, "cannot read %s\n", AFrame.c_str());
                std::exit(1);
            }
            sink.Finish();
            file.Close();
        }
        best.Sink = std::min(best.Sink, NowSeconds() - start);
        if (!SameFile(AOut, ANew)) {
            std::fprintf(stderr, "the sink's output differs from %s\n", ANew.c_str());
            std::exit(1);
        }
        start = NowSeconds();
        Run(zstd);
        best.Zstd = std::min(best.Zstd, NowSeconds() - start);
        if (!SameFile(AOut, ANew)) {
            std::fprintf(stderr, "zstd's output differs from %s\n", ANew.c_str());
            std::exit(1);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zstd_bench OLD NEW\n");
        return 64;
    }
    const std::string oldFile = argv[1], newFile = argv[2];
    const int rounds = std::getenv("ZSTD_ROUNDS") ? std::atoi(std::getenv("ZSTD_ROUNDS")) : 5;
    char dirTemplate[] = "/tmp/zstd-bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::string patch = dir + "/new.patch.zst", packed = dir + "/new.zst", out = dir + "/out";
    Run("zstd -q -19 --patch-from=" + Quoted(oldFile) + " " + Quoted(newFile) + " -o " + Quoted(patch) + " 2>/dev/null");
    Run("zstd -q -19 " + Quoted(newFile) + " -o " + Quoted(packed));
    const double newSize = static_cast<double>(platform::FileSizeOf(newFile));
    std::printf("OLD %s (%lld bytes)\nNEW %s (%lld bytes)\n", oldFile.c_str(),
                static_cast<long long>(platform::FileSizeOf(oldFile)), newFile.c_str(),
                static_cast<long long>(newSize));

    struct TCase {
        const char* Name;
        const std::string& Frame;
        std::string Base;
    } cases[] = {{"patch (--patch-from)", patch, oldFile}, {"compressed", packed, ""}};
    for (const TCase& c : cases) {
        const TBest best = Measure(c.Frame, c.Base, newFile, out, rounds);
        std::printf("%s: %lld bytes (%.2f %% of NEW): TZstdSink %.4f s, zstd -d%s %.4f s (best of %d), speed ratio %.2f\n",
                    c.Name, static_cast<long long>(platform::FileSizeOf(c.Frame)),
                    100.0 * static_cast<double>(platform::FileSizeOf(c.Frame)) / newSize, best.Sink,
                    c.Base.empty() ? "" : " --patch-from", best.Zstd, rounds, best.Zstd / best.Sink);
    }
    // What of zstd's time is its own start-up, for reading the ratios.
    const std::string empty = dir + "/empty.zst";
    Run("printf '' | zstd -q > " + Quoted(empty));
    double startup = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double start = NowSeconds();
        Run("zstd -d -q -f " + Quoted(empty) + " -o " + Quoted(out));
        startup = std::min(startup, NowSeconds() - start);
    }
    std::printf("zstd -d of an empty frame (its start-up and exit): %.4f s\n", startup);
    std::remove(empty.c_str());
    std::remove(patch.c_str());
    std::remove(packed.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return 0;
}
