// Reading an update list of 100,000 entries into records (INI read, the
// "DownFiles" section, every entry parsed and its path checked), against
// reading the same file and counting its lines. Prints both times and their
// ratio, and, to show what the record model itself costs, the time to build
// the same records from fields already in memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <time.h>

#include "platform/ini.h"
#include "uFileRcd.h"

namespace {

// <chrono> does not build with the GB2312 execution character set (its "µs").
double NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr int kEntries = 100000;
constexpr int kRounds = 7;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The list as a publisher writes it; AFields gets every entry's fields.
std::string WriteList(const std::filesystem::path& APath, std::vector<TFileRcd>& AFields)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "[System]\r\nUpdateKind=0\r\n[DownFiles]\r\n";
    std::uint32_t seed = 12345;
    for (int i = 0; i < kEntries; ++i) {
        const std::string n = std::to_string(i);
        TFileRcd f;
        f.Name = "Module" + n + ".dll";
        f.Path = "Plugins\\Group" + std::to_string(i % 50) + "\\Module" + n + ".dll";
        f.Size = std::to_string(1000 + i * 7);
        f.Version = "2.1.0." + n;
        for (int d = 0; d < 32; ++d) {
            seed = seed * 1103515245u + 12345u;
            f.MD5.push_back(kHex[(seed >> 16) & 15]);
        }
        text += "File" + n + "=" + f.Name + "\x01" + f.Path + "\x01" + f.Size + "\x01" + f.Version + "\x01" + f.MD5 + "\r\n";
        AFields.push_back(std::move(f));
    }
    std::ofstream(APath, std::ios::binary) << text;
    return text;
}

// The peer: the same bytes read as the INI reader reads them (one read of
// the file's size) and their lines counted as wc -l counts them.
std::size_t ReadAndCountLines(const std::string& APath)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(APath.c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return 0;
    }
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    std::size_t lines = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
    }
    return lines;
}

std::size_t ParseList(const std::string& APath, std::vector<TListEntry>& AEntries)
{
    const platform::IniFile list(APath);
    const std::uint8_t kind = ReadUpdateKind(list);
    AEntries = ReadDownFiles(list);
    std::size_t valid = 0;
    for (const TListEntry& entry : AEntries) {
        valid += entry.Rcd ? 1 : 0;
    }
    return valid + kind;
}

// The records alone: what holding 100,000 entries costs without any parsing.
std::size_t BuildRecords(const std::vector<TFileRcd>& AFields, std::vector<TListEntry>& AEntries)
{
    AEntries.reserve(AFields.size());
    for (const TFileRcd& f : AFields) {
        TListEntry entry;
        entry.Rcd = std::make_unique<TFileRcd>(f);
        AEntries.push_back(std::move(entry));
    }
    return AEntries.size();
}

template <typename F>
double BestMs(F AWork, std::size_t& AResult)
{
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        {
            std::vector<TListEntry> entries;
            const double start = NowMs();
            AResult = AWork(entries);
            best = std::min(best, NowMs() - start);
        }
        // Memory goes back to the system after each round, untimed: every
        // round then works in fresh memory, as the one parse of a run does.
        malloc_trim(0);
    }
    return best;
}

}  // namespace

int main()
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("update-list-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "Market.dat").string();
    std::vector<TFileRcd> fields;
    const std::string text = WriteList(path, fields);

    std::size_t lines = 0;
    std::size_t records = 0;
    std::size_t built = 0;
    ReadAndCountLines(path);  // page cache warm: both sides read from memory
    const double peerMs = BestMs([&](std::vector<TListEntry>&) { return ReadAndCountLines(path); }, lines);
    const double parseMs = BestMs([&](std::vector<TListEntry>& e) { return ParseList(path, e); }, records);
    const double buildMs = BestMs([&](std::vector<TListEntry>& e) { return BuildRecords(fields, e); }, built);
    std::filesystem::remove_all(dir);

    std::printf("list_bench: %d entries, %.1f MB, best of %d rounds\n", kEntries, static_cast<double>(text.size()) / 1e6,
                kRounds);
    std::printf("  read + count lines (peer):        %8.2f ms (%zu lines)\n", peerMs, lines);
    std::printf("  parse into records:               %8.2f ms (%zu records)\n", parseMs, records);
    std::printf("  same records built from memory:   %8.2f ms (%zu records)\n", buildMs, built);
    std::printf("  ratio parse / peer:               %8.2f\n", parseMs / peerMs);
    std::printf("  ratio records built / peer:       %8.2f\n", buildMs / peerMs);
    if (records != static_cast<std::size_t>(kEntries)) {
        std::printf("list_bench: expected %d records, got %zu\n", kEntries, records);
        return 1;
    }
    return 0;
}
