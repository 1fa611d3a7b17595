// Compiled with a UTF-8 execution character set: <filesystem> needs <chrono>,
// which GB2312 cannot encode, and this file holds no system texts.
#include "scratch_dir.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

// Builds a name under the temp directory from a random_device value and a process-wide counter,
// and tries up to 100 names. create_directory returns false for a name that already exists, so a
// collision just moves on to the next attempt.
ScratchDir::ScratchDir()
{
    // Static and atomic, so two ScratchDir objects in one process never get the same suffix, even
    // if random_device repeats a value.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = base / ("update-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            // The trailing separator lets operator/ append a bare name. A base of /tmp gives
            // /tmp/update-test-<n>-<k>/, and dir / "a" is then /tmp/update-test-<n>-<k>/a.
            path_ = p.string() + static_cast<char>(fs::path::preferred_separator);
            return;
        }
    }
    // Reached only when all 100 attempts failed. This includes errors such as an unwritable temp
    // directory, which create_directory reports in ec instead of throwing.
    throw std::runtime_error("cannot create a scratch directory in " + base.string());
}

// Every step reports failure through ec instead of throwing, because the destructor must not
// throw. A failure leaves the directory behind.
ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // Files made read-only by a test must not keep the directory alive.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The permission change comes before increment() enters an entry, so a subdirectory
        // becomes writable and searchable before its contents are visited and removed.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// For a missing or unreadable file the stream is failed and the iterator range is empty. The
// result is then "" with no error, which callers cannot tell apart from an empty file.
std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed, so this one check covers both a file that cannot be
    // opened and a write that fails.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// On Windows only the read-only attribute bit changes, and the function returns before the POSIX
// code below runs.
void SetReadOnly(const std::string& path, bool readOnly)
{
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES ||
        !SetFileAttributesA(path.c_str(), readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~FILE_ATTRIBUTE_READONLY))) {
        throw std::runtime_error("cannot change the read-only attribute of " + path);
    }
    return;
#endif
    // Setting read-only removes write for owner, group and others. Clearing it adds back only
    // owner write, so group and others stay without write.
    const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(path, readOnly ? write : fs::perms::owner_write,
                    readOnly ? fs::perm_options::remove : fs::perm_options::add);
}

// Uses the throwing directory_iterator, so a directory that cannot be opened raises
// filesystem_error. The names are sorted because the iteration order is unspecified.
std::vector<std::string> DirectoryNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
