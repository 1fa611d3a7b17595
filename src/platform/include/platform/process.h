// Process services: immediate end, instance handle, starting programs and
// watching or ending another process.
#pragma once
#include <cstdint>
#include <functional>
// <chrono> itself cannot be compiled to GB2312 (its C++20 formatting holds a
// micro sign); the clock and duration types come with <mutex>.
#include <mutex>
#include <string>
#include <vector>

#include "platform/scoped.h"
#include "platform/types.h"

namespace platform {

// The module handle of the executable as a number (4194304 for the product;
// the native build returns the same value so exit codes compare alike).
std::uint32_t InstanceHandle();

// Ends the process at once: no destructors, no waiting for threads, except
// the registered BeforeExit work, which gets together at most
// kBeforeExitBudget.
[[noreturn]] void ExitProcessNow(std::uint32_t code);

// Tests replace the immediate end (honoured by both builds; the product never
// sets it). The hook must not return: it throws or ends the process. If it
// returns, the process ends as without a hook. Pass an empty function to
// remove it.
using ExitHook = std::function<void(std::uint32_t code)>;
void SetExitHook(ExitHook hook);

// Time that every ExitProcessNow grants the BeforeExit work, all together.
constexpr std::chrono::milliseconds kBeforeExitBudget{2000};

// While it lives, ExitProcessNow (on any thread) runs fn with the deadline by
// which it must return, before it ends the process. Exceptions of fn are
// dropped. Destroying the registration waits for a run of fn in progress.
class BeforeExit {
public:
    using Fn = std::function<void(std::chrono::steady_clock::time_point deadline)>;
    explicit BeforeExit(Fn fn);
    ~BeforeExit();
    BeforeExit(const BeforeExit&) = delete;
    BeforeExit& operator=(const BeforeExit&) = delete;

private:
    std::uint64_t id_;
};

// Runs every registered BeforeExit work once, with one common deadline.
// ExitProcessNow calls it; exposed for tests.
void RunBeforeExitWork();

// Opens a program or document with the verb "Open" and the given parameter
// line (ShellExecuteA in the Windows build; natively the file is started with
// posix_spawn, without a shell, the line split by SplitCommandLine). dir ""
// keeps the current directory. True when it was started. showCmd is the
// window's show mode (SW_*); natively unused.
constexpr int kSwShowNormal = 1;
constexpr int kSwShowDefault = 10;
bool ShellOpen(const std::string& file, const std::string& params, const std::string& dir,
               Hwnd owner = 0, int showCmd = kSwShowNormal);

// Splits a parameter line into values: blanks and tabs separate outside
// quotes; a quote opens or closes a quoted part and is dropped; "" inside
// quotes is one quote; backslashes are kept as they are unless a quote
// follows them, where 2n of them give n and the quote acts, and 2n+1 give n
// and a literal quote. Every program started with a command line reads its
// values by this rule.
std::vector<std::string> SplitCommandLine(const std::string& line);

// True when a process with this id is listed by the system. Ids that are no
// valid process id natively (0, or above the largest pid) are never listed.
bool IsProcessListed(std::uint32_t pid);

// When the process with this id started, in the system's units (Windows:
// its creation time, 100 ns since 1601; natively: clock ticks since boot);
// a later start gives a larger value. 0 when it cannot be read.
std::uint64_t ProcessStartTime(std::uint32_t pid);

// Lets go of what a HeldProcess holds (a process HANDLE on Windows, a pidfd
// natively).
struct HeldProcessClose {
    static constexpr std::intptr_t Invalid() { return -1; }
    void operator()(std::intptr_t handle) const noexcept;
};

// A process held from the first look at its id until it is ended: while it is
// held, its id cannot name another process (Windows keeps the id of a process
// with an open handle; natively a pidfd names the process itself), and it is
// ended only through what is held, never by its id again. Moved, never copied.
class HeldProcess {
public:
    // What Open found.
    enum class Look { Held, NotListed, NotOpened, StartedLater };

    HeldProcess() = default;
    // Opens the process listed with this id; nothing is held when none is
    // listed, it cannot be opened (no rights), or it started after
    // startedBy (a ProcessStartTime; 0: no limit). A start that cannot be
    // read does not count as later.
    static HeldProcess Open(std::uint32_t pid, std::uint64_t startedBy = 0);

    bool Held() const { return handle_.IsValid(); }
    Look Found() const { return look_; }
    // The held process's executable, a full path; "" when nothing is held or
    // the system does not tell.
    std::string ImagePath() const;
    // True while the held process has not ended; false when nothing is held.
    bool IsRunning() const;
    // Asks the system to end the held process; false when nothing is held or
    // the request failed (a process that has already ended is not replaced
    // by whichever took its id).
    bool Terminate(std::uint32_t exitCode);

private:
    Scoped<std::intptr_t, HeldProcessClose> handle_;
    Look look_ = Look::NotListed;
};

// Pauses the calling thread without processing messages.
void SleepMs(unsigned ms);
// Id of the running process.
std::uint32_t CurrentProcessId();

// The command-line values after the program name, as the runtime splits them.
// Without SetArgs, the process's own command line is read.
int ArgCount();
std::string ArgAt(int position);  // 1-based; "" when absent
void SetArgs(int argc, char** argv);

}  // namespace platform
