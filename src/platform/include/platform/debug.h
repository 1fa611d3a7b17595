// Debugger output (OutputDebugStringA in the Windows build).
#pragma once
#include <functional>
#include <string>

namespace platform {

// Sends a zero-terminated byte string to the debugger output; bytes after an
// embedded NUL are cut, as the system call does.
void OutputDebugBytes(const std::string& text);

// Natively the line goes to this sink (tests capture it); with none set it
// goes to stderr when UPDATE_TRACE is set in the environment. Ignored on Windows.
using DebugSink = std::function<void(const std::string&)>;
void SetDebugSink(DebugSink sink);

}  // namespace platform
