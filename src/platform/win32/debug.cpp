#include <windows.h>

#include "../portable/internal.h"
#include "platform/debug.h"

namespace platform {

void OutputDebugBytes(const std::string& text)
{
    // The system call takes a zero-terminated string: an embedded NUL ends it.
    const std::string line(text.c_str());
    OutputDebugStringA(line.c_str());
    detail::DeliverToDebugSink(line);
}

}  // namespace platform
