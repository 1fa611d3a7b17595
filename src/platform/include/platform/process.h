// Process services: immediate end, instance handle, starting programs and
// watching or ending another process.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The module handle of the executable as a number (4194304 for the product).
std::uint32_t InstanceHandle();

// Ends the process at once: no destructors, no waiting for threads.
[[noreturn]] void ExitProcessNow(std::uint32_t code);

// Native tests replace the immediate end; the hook must not return (it throws
// or ends the process). Ignored on Windows.
using ExitHook = std::function<void(std::uint32_t code)>;
void SetExitHook(ExitHook hook);

// Opens a program or document with the verb "Open" and the given parameters
// (ShellExecute in the Windows build). True when it was started.
bool ShellOpen(const std::string& file, const std::string& params, const std::string& dir);

// True when a process with this id is listed by the system.
bool IsProcessListed(std::uint32_t pid);
// Asks the system to end the process; false when it could not be opened.
bool TerminateProcessById(std::uint32_t pid, std::uint32_t exitCode);
// Pauses the calling thread without processing messages.
void SleepMs(unsigned ms);

// The command-line values after the program name, as the runtime splits them.
int ArgCount();
std::string ArgAt(int position);  // 1-based; "" when absent
void SetArgs(int argc, char** argv);

}  // namespace platform
