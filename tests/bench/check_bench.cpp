// The update check of a large list: CheckForUpdates on a list of 10,000
// entries (fetched from an in-process server on 127.0.0.1) against staged
// copies of 2 GiB in all, half of them changed, timed against md5sum over
// the same files in the same run, from a warm page cache. The unchanged
// half is installed as well (hard links to the staged copies where the file
// system allows), so that the check finds it applied and chooses the
// changed half alone. Prints both times and their ratio; the manager digests
// on every core, md5sum on one.
//
// Usage: check_bench [MiB] [--files N] [--sha256] [--keep]
//   MiB   total size of the staged copies (default 2048, or CHECK_BENCH_MIB)
//   N     entries of the list (default 10000)
//   --sha256  a signed list (key and signature made with the openssl command)
//         with a publisher's key configured: the check digests by SHA-256,
//         timed against sha256sum
// The staged copies are written below the benchmark's own Update\ folder
// (the manager's program directory is the executable's) and removed after.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "TestHttpServer.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "platform/window.h"
#include "uUpdateManager.h"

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

}  // namespace

int main(int argc, char** argv)
{
    long mib = std::getenv("CHECK_BENCH_MIB") ? std::atol(std::getenv("CHECK_BENCH_MIB")) : 2048;
    long files = 10000;
    bool keep = false;
    bool sha256 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--sha256") == 0) {
            sha256 = true;
        } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = std::atol(argv[++i]);
        } else {
            mib = std::atol(argv[i]);
        }
    }
    if (mib <= 0 || files <= 0) {
        std::fprintf(stderr, "usage: check_bench [MiB] [--files N] [--sha256] [--keep]\n");
        return 64;
    }
    platform::InitMainThread();
    const std::string programDir = platform::ExtractFilePath(platform::ModuleFileName());
    const fs::path staging = fs::path(programDir) / "Update";
    const fs::path installed = fs::path(programDir) / "d";
    fs::create_directories(staging / "d");
    fs::create_directories(installed);

    // Files of equal size; every second one has another digest in the list.
    const std::size_t each = static_cast<std::size_t>(mib) * 1024 * 1024 / static_cast<std::size_t>(files);
    std::string list = std::string("[System]\r\nUpdateKind=0\r\n") + (sha256 ? "Serial=1\r\n" : "") + "[DownFiles]\r\n";
    std::vector<std::string> names;
    std::string block(each, '\0');
    std::printf("writing %ld staged copies of %zu bytes (%ld MiB) below %s\n", files, each, mib, staging.c_str());
    for (long i = 0; i < files; ++i) {
        for (std::size_t k = 0; k < block.size(); k += 4096) {
            block[k] = static_cast<char>(i * 31 + static_cast<long>(k));
        }
        const std::string rel = "d\\f" + std::to_string(i) + ".bin";
        // Names appended piece by piece: "literal" + a temporary string trips a
        // false -Wrestrict in GCC 12's optimiser.
        const std::string number = std::to_string(i);
        const fs::path path = staging / "d" / ("f" + number + ".bin");
        std::ofstream(path, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        platform::Md5 md5;
        md5.Update(block.data(), block.size());
        const bool unchanged = i % 2 == 0;
        std::string digest = unchanged ? md5.FinishHex() : std::string(32, '0');
        if (sha256) {
            digest.append("\x01").append(unchanged ? platform::HexOf(platform::Sha256Of(block)) : std::string(64, '0'));
        }
        if (unchanged) {
            const fs::path target = installed / path.filename();
            std::error_code ec;
            fs::remove(target, ec);
            fs::create_hard_link(path, target, ec);
            if (ec) {
                fs::copy_file(path, target, fs::copy_options::overwrite_existing);
            }
        }
        list.append("F").append(number).append("=f").append(number).append(".bin\x01").append(rel);
        list.append("\x01").append(std::to_string(each)).append("\x01").append("1.0.0.1\x01").append(digest);
        list.append("\r\n");
        names.push_back(path.string());
    }

    TTestHttpServer server;
    server.Set("BENCH.dat", list);
    std::string keyLine;
    if (sha256) {
        const fs::path dir = fs::path(programDir) / "check_bench.keys";
        fs::create_directories(dir);
        std::ofstream(dir / "list.dat", std::ios::binary) << list;
        const std::string d = "'" + dir.string() + "/";
        const std::string make = "openssl ecparam -name prime256v1 -genkey -noout -out " + d + "key.pem' && " +
                                 "openssl ec -in " + d + "key.pem' -pubout 2>/dev/null | grep -v -- ----- | tr -d '\\n' > " +
                                 d + "pub' && openssl dgst -sha256 -sign " + d + "key.pem' -out " + d + "list.sig' " + d +
                                 "list.dat'";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "openssl failed\n");
            return 1;
        }
        std::ifstream pub(dir / "pub");
        std::getline(pub, keyLine);
        std::ifstream sig(dir / "list.sig", std::ios::binary);
        server.Set("BENCH.dat.sig", std::string(std::istreambuf_iterator<char>(sig), {}));
        fs::remove_all(dir);
    }
    std::ofstream(fs::path(programDir) / "Update.ini")
        << "[Config]\r\nDownUrl=" << server.Url() << "\r\n" << (sha256 ? "PublicKey=" + keyLine + "\r\n" : "");

    // md5sum reads its list of names from a file through xargs, in one process
    // per 5,000 names or so, like a person would run it.
    const std::string namesFile = (fs::path(programDir) / "check_bench.names").string();
    {
        std::ofstream out(namesFile);
        for (const std::string& n : names) {
            out << n << '\n';
        }
    }
    const char* const peer = sha256 ? "sha256sum" : "md5sum";
    const std::string md5sumCommand = "xargs -a '" + namesFile + "' " + peer + " > /dev/null";

    auto runMd5sum = [&] {
        const double start = NowSeconds();
        if (std::system(md5sumCommand.c_str()) != 0) {
            std::fprintf(stderr, "%s failed\n", peer);
            std::exit(1);
        }
        return NowSeconds() - start;
    };
    std::size_t chosen = 0;
    auto runCheck = [&] {
        const double start = NowSeconds();
        TUpdateManager manager("Update.ini");
        manager.CheckForUpdates("BENCH");
        chosen = manager.FUpdateFiles.size();
        return NowSeconds() - start;
    };

    runMd5sum();  // warms the page cache
    double bestCheck = 1e9, bestMd5sum = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestCheck = std::min(bestCheck, runCheck());
        bestMd5sum = std::min(bestMd5sum, runMd5sum());
    }
    std::printf("entries %ld, staged %ld MiB, files to update %zu (expected %ld)\n", files, mib, chosen, files / 2);
    std::printf("CheckForUpdates%s %.3f s, %s %.3f s (best of %d), ratio %.2f\n", sha256 ? " (SHA-256)" : "",
                bestCheck, peer, bestMd5sum, kRounds, bestCheck / bestMd5sum);

    if (!keep) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        fs::remove_all(installed, ec);
        fs::remove_all(fs::path(programDir) / "Logs", ec);
        fs::remove(fs::path(programDir) / "Update.ini", ec);
        fs::remove(namesFile, ec);
    }
    return chosen == static_cast<std::size_t>(files / 2) ? 0 : 1;
}
