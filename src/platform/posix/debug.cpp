#include <cstdio>
#include <cstdlib>

#include "../portable/internal.h"
#include "platform/debug.h"

namespace platform {

void OutputDebugBytes(const std::string& text)
{
    // The system call takes a zero-terminated string: an embedded NUL ends it.
    const std::string line(text.c_str());
    if (detail::DeliverToDebugSink(line)) {
        return;
    }
    static const bool toStderr = std::getenv("UPDATE_TRACE") != nullptr;
    if (toStderr) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace platform
