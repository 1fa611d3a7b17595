#include <cstdio>
#include <memory>

#include "internal.h"
#include "platform/files.h"

namespace platform {

bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    const detail::StdFile file(std::fopen(NativePath(path).c_str(), "rb"));
    return file.IsValid() && ReadToEnd(file.Get(), out);
}

bool ReadToEnd(std::FILE* file, std::string& out)
{
    out.clear();
    long size = -1;
    const long start = std::ftell(file);
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file) - start;
        (void)std::fseek(file, start, SEEK_SET);
    }
    // The first chunk before trusting that size: natively a directory opens,
    // reports an absurd size and fails only at the first read.
    char chunk[64 * 1024];
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    out.assign(chunk, got);
    if (got < sizeof chunk) {
        return std::ferror(file) == 0;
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
            got = std::fread(out.data() + old, 1, room, file);
            out.resize(old + got);
            if (got < room) {
                return std::ferror(file) == 0;
            }
        } else {
            got = std::fread(chunk, 1, sizeof chunk, file);
            out.append(chunk, got);
            if (got < sizeof chunk) {
                return std::ferror(file) == 0;
            }
        }
    }
}

bool ReadFilePieces(const std::string& path, const std::function<void(const void* data, std::size_t size)>& piece)
{
    const detail::StdFile file(std::fopen(NativePath(path).c_str(), "rb"));
    if (!file.IsValid()) {
        return false;
    }
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    std::unique_ptr<char[]> chunk(new char[kPiece]);
    for (;;) {
        const std::size_t got = std::fread(chunk.get(), 1, kPiece, file.Get());
        if (got > 0) {
            piece(chunk.get(), got);
        }
        if (got < kPiece) {
            return std::ferror(file.Get()) == 0;
        }
    }
}

}  // namespace platform
