// update-publish making the list of a release folder (2 GiB by default),
// against md5sum over the same files, in the same run and from a warm page
// cache. Prints both times and their ratio; the tool digests on two threads,
// md5sum on one.
//
// Usage: publish_bench [MiB] [--dir DIR] [--keep]
//   MiB   size of the generated release folder (default 2048; or
//         PUBLISH_BENCH_MIB in the environment)
//   DIR   where to generate it (default: the temporary folder)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "platform/ini.h"
#include "uFileRcd.h"

#ifndef UPDATE_PUBLISH_TOOL
#error "the build names the update-publish program (tools/CMakeLists.txt)"
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;

// <chrono> does not build with the GB2312 execution character set.
double NowSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Quote(const std::string& AText)
{
    std::string out = "'";
    for (const char c : AText) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct TTiming {
    double Wall;
    double Cpu;  // user + system of the command and its children
};

TTiming TimeCommand(const std::string& ACommand)
{
    const double cpu = ChildrenCpuSeconds();
    const double start = NowSeconds();
    if (std::system(ACommand.c_str()) != 0) {
        std::fprintf(stderr, "publish_bench: failed: %s\n", ACommand.c_str());
        std::exit(1);
    }
    return {NowSeconds() - start, ChildrenCpuSeconds() - cpu};
}

// A release of mixed file sizes, as installers have: a few large archives
// and libraries, many middle-sized and small files, in a few folders.
std::uint64_t MakeRelease(const fs::path& ADir, std::uint64_t ABytes, std::size_t& AFiles)
{
    static const std::uint64_t kSizes[] = {96u << 20, 24u << 20, 6u << 20, 1u << 20, 300u << 10, 40u << 10, 3000};
    std::vector<char> block(8u << 20);
    std::uint64_t x = 88172645463325252ull;
    std::uint64_t total = 0;
    AFiles = 0;
    for (std::size_t i = 0; total < ABytes; ++i) {
        const std::uint64_t size = std::min<std::uint64_t>(kSizes[i % std::size(kSizes)], ABytes - total);
        const fs::path file = ADir / ("dir" + std::to_string(i % 8)) / ("file" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            for (std::size_t k = 0; k + 8 <= n; k += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + k, &x, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out) {
            std::fprintf(stderr, "publish_bench: cannot write %s\n", file.c_str());
            std::exit(1);
        }
        total += size;
        ++AFiles;
    }
    return total;
}

// md5sum's lines "<digest>  ./dir/file" by the list's paths "dir\file".
std::map<std::string, std::string> ReadMd5sum(const fs::path& AFile)
{
    std::map<std::string, std::string> digests;
    std::ifstream in(AFile);
    for (std::string line; std::getline(in, line);) {
        std::string path = line.substr(line.find("  ./") + 4);
        std::replace(path.begin(), path.end(), '/', '\\');
        std::string digest = line.substr(0, 32);
        std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        digests[path] = digest;
    }
    return digests;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = 2048;
    if (const char* env = std::getenv("PUBLISH_BENCH_MIB")) {
        mib = std::strtoull(env, nullptr, 10);
    }
    fs::path base = fs::temp_directory_path();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg.find_first_not_of("0123456789") == std::string::npos) {
            mib = std::strtoull(arg.c_str(), nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: publish_bench [MiB] [--dir DIR] [--keep]\n");
            return 2;
        }
    }
    if (mib == 0) {
        std::fprintf(stderr, "publish_bench: the size must be at least 1 MiB\n");
        return 2;
    }
    // Other work on the machine takes the second core from the tool.
    double load[1] = {0};
    getloadavg(load, 1);
    const std::uint64_t bytes = mib << 20;
    struct statvfs vfs{};
    if (statvfs(base.c_str(), &vfs) == 0 &&
        static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < bytes + (256u << 20)) {
        std::fprintf(stderr, "publish_bench: not enough room in %s for %llu MiB\n", base.c_str(),
                     static_cast<unsigned long long>(mib));
        return 1;
    }
    const fs::path work = base / ("publish-bench-" + std::to_string(getpid()));
    const fs::path release = work / "release";
    fs::create_directories(release);
    struct Cleanup {
        fs::path Dir;
        bool Keep;
        ~Cleanup()
        {
            std::error_code ec;
            if (!Keep) {
                fs::remove_all(Dir, ec);
            }
        }
    } cleanup{work, keep};

    std::size_t files = 0;
    MakeRelease(release, bytes, files);
    const std::string list = (work / "BENCH.dat").string();
    const std::string sums = (work / "md5sum.txt").string();
    const std::string md5sum = "cd " + Quote(release.string()) +
                               " && find . -type f -print0 | sort -z | xargs -0 md5sum > " + Quote(sums);
    const std::string tool =
        Quote(UPDATE_PUBLISH_TOOL) + " make " + Quote(release.string()) + " BENCH -o " + Quote(list) + " > /dev/null";
    // Warm the page cache, so that both read from memory.
    TimeCommand("cat " + Quote(release.string()) + "/*/* > /dev/null");

    std::vector<TTiming> peer, ours;
    for (int round = 0; round < kRounds; ++round) {
        peer.push_back(TimeCommand(md5sum));
        ours.push_back(TimeCommand(tool));
    }
    const auto byWall = [](const TTiming& a, const TTiming& b) { return a.Wall < b.Wall; };
    std::sort(peer.begin(), peer.end(), byWall);
    std::sort(ours.begin(), ours.end(), byWall);
    const TTiming peerTime = peer[kRounds / 2];
    const TTiming ourTime = ours[kRounds / 2];
    // The same digests, or the figures mean nothing.
    const std::map<std::string, std::string> expected = ReadMd5sum(sums);
    const platform::IniFile ini(list);
    const std::vector<TListEntry> entries = ReadDownFiles(ini);
    std::size_t agree = 0;
    for (const TListEntry& e : entries) {
        const auto it = e.Rcd ? expected.find(e.Rcd->Path) : expected.end();
        agree += it != expected.end() && it->second == e.Rcd->MD5;
    }
    if (entries.size() != files || agree != files || expected.size() != files) {
        std::fprintf(stderr, "publish_bench: digests disagree: %zu files, %zu listed, %zu agree with md5sum\n", files,
                     entries.size(), agree);
        return 1;
    }
    std::printf("release: %zu files, %llu MiB, digests agree with md5sum\n", files,
                static_cast<unsigned long long>(mib));
    std::printf("md5sum (1 thread):          %.3f s  (cpu %.3f s, median of %d)\n", peerTime.Wall, peerTime.Cpu,
                kRounds);
    std::printf("update-publish (2 threads): %.3f s  (cpu %.3f s, median of %d)\n", ourTime.Wall, ourTime.Cpu,
                kRounds);
    std::printf("ratio update-publish / md5sum: %.2f   (load average %.2f on %ld cores before the run)\n",
                ourTime.Wall / peerTime.Wall, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
