// Debugger output (OutputDebugStringA in the Windows build).
#pragma once
#include <functional>
#include <string>

namespace platform {

// Sends a zero-terminated byte string to the debugger output; bytes after an
// embedded NUL are cut, as the system call does. Any thread may call it.
void OutputDebugBytes(const std::string& text);

// When a sink is set, every line (already cut at its first NUL) also goes to
// it; tests capture traces this way in both builds. Natively, with no sink,
// lines go to stderr when UPDATE_TRACE is set in the environment. Pass an
// empty function to remove the sink.
using DebugSink = std::function<void(const std::string&)>;
void SetDebugSink(DebugSink sink);

}  // namespace platform
