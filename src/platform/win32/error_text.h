// The system's text for an error code, shared by the Win32 layer's messages
// (internal to it).
#pragma once
#include <string>

namespace platform::win32 {

// FormatMessage's text in the ANSI code page, without its final blanks and
// stop, as the system's error texts are shown; "" when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace platform::win32
