// Handle and message-parameter types shared by the platform layer and the core.
#pragma once
#include <cstdint>

namespace platform {

// A window handle taken as a number: a real HWND in the Windows build, an
// in-process id natively. 0 is "no window".
using Hwnd = std::uintptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

}  // namespace platform
