// Owners of the native layer's own descriptors (internal to it).
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <cstddef>

#include "platform/scoped.h"

namespace platform::posix {

struct FdClose {
    static constexpr int Invalid() { return -1; }
    static bool IsValid(int fd) { return fd >= 0; }
    void operator()(int fd) const { ::close(fd); }
};
using Fd = Scoped<int, FdClose>;

struct DirClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = Scoped<DIR*, DirClose>;

}  // namespace platform::posix
