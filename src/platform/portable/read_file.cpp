#include <cstdio>
#include <memory>

#include "platform/files.h"

namespace platform {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(NativePath(path).c_str(), "rb"));
    if (!file) {
        return false;
    }
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        size = std::ftell(file.get());
        std::rewind(file.get());
    }
    // The first chunk before trusting that size: natively a directory opens,
    // reports an absurd size and fails only at the first read.
    char chunk[64 * 1024];
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    out.assign(chunk, got);
    if (got < sizeof chunk) {
        return std::ferror(file.get()) == 0;
    }
    // The rest in one read of the size the file has; the loop also takes a
    // file that grew.
    if (size > static_cast<long>(got)) {
        out.reserve(static_cast<std::size_t>(size) + 1);
    }
    for (;;) {
        const std::size_t room = out.capacity() - out.size();
        if (room > 0) {
            const std::size_t old = out.size();
            out.resize(out.capacity());
            got = std::fread(out.data() + old, 1, room, file.get());
            out.resize(old + got);
            if (got < room) {
                return std::ferror(file.get()) == 0;
            }
        } else {
            got = std::fread(chunk, 1, sizeof chunk, file.get());
            out.append(chunk, got);
            if (got < sizeof chunk) {
                return std::ferror(file.get()) == 0;
            }
        }
    }
}

}  // namespace platform
