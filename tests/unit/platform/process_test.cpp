/*
 * Tests the process layer: one-based argument access, command-line splitting, listing, holding and
 * ending processes by id under a start-time limit, ShellOpen, and the exit path with its
 * BeforeExit work and hook. Several tests start this same test program again, with gtest flags
 * that select one disabled ProcessHelper test. That helper either sleeps or writes the arguments
 * it received into a file, and the caller polls with WaitFor. Sleeper owns one such child for a
 * test's scope and ends and reaps it when it goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

using namespace platform;

namespace {

// Tries pred every 10 ms, seconds*100 times: 10 seconds gives 1000 tries. A last check follows, so
// a condition that turns true during the final sleep still counts.
bool WaitFor(const std::function<bool()>& pred, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (pred()) {
            return true;
        }
        SleepMs(10);
    }
    return pred();
}

// Scans positions 1 through ArgCount(); position 0 is never looked at.
bool HasArg(const std::string& value)
{
    for (int i = 1; i <= ArgCount(); ++i) {
        if (ArgAt(i) == value) {
            return true;
        }
    }
    return false;
}

// This test program started again to run one helper below.
const char* const kHelperFlags = "--gtest_also_run_disabled_tests --gtest_filter=ProcessHelper.";

// A child process of this test program that sleeps until it is ended; its id.
struct Sleeper {
    // Starts the DISABLED_Sleep helper with the "sleep-for-test" value that keeps it sleeping, and
    // throws runtime_error if the start fails.
    Sleeper()
    {
        const std::string self = ModuleFileName();
#ifdef _WIN32
        // The program path is quoted so that a path with blanks stays one value.
        std::string cmd = "\"" + self + "\" " + kHelperFlags + "DISABLED_Sleep sleep-for-test";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // CreateProcessA may write into the command line, so it gets the string's writable buffer.
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            throw std::runtime_error("CreateProcess failed");
        }
        // Only the process handle is needed, for the destructor to end and wait on.
        CloseHandle(pi.hThread);
        process = pi.hProcess;
        pid = pi.dwProcessId;
#else
        std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=ProcessHelper.DISABLED_Sleep", "sleep-for-test"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // posix_spawn needs argv to end with a null pointer.
        argv.push_back(nullptr);
        pid_t p;
        // posix_spawn reports failure as a nonzero return value.
        if (posix_spawn(&p, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        pid = static_cast<std::uint32_t>(p);
#endif
    }
    ~Sleeper()
    {
#ifdef _WIN32
        // Ends the child, then waits up to 10 s for it to go before closing the handle.
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
#else
        kill(static_cast<pid_t>(pid), SIGKILL);
        // Reaps the killed child, so it does not stay behind as a zombie that is still listed.
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
#endif
    }
    std::uint32_t pid = 0;
#ifdef _WIN32
    HANDLE process = nullptr;
#endif
};

// Thrown by the test's exit hook to carry the exit code back to the test instead of ending the
// process.
struct ExitCalled {
    std::uint32_t code;
};

}  // namespace

// Helpers run only in a child started by the tests below.
TEST(ProcessHelper, DISABLED_Sleep)
{
    // Sleeps at most 600 × 100 ms = 60 s. When run without "sleep-for-test", as in a plain test
    // run, it returns at once.
    for (int i = 0; i < 600 && HasArg("sleep-for-test"); ++i) {
        SleepMs(100);
    }
}

TEST(ProcessHelper, DISABLED_WriteMarker)
{
    // Writes the values it received, one a line, into the file named last.
    ASSERT_GE(ArgCount(), 1);
    std::string lines;
    // Writes every argument except the last one, which is the target path; the gtest flags count
    // as arguments too.
    for (int i = 1; i < ArgCount(); ++i) {
        lines += ArgAt(i) + "\n";
    }
    WriteFileBytes(NativePath(ArgAt(ArgCount())), lines);
}

TEST(Process, InstanceHandleIsTheProductsValue)
{
    EXPECT_EQ(InstanceHandle(), 4194304u);
}

TEST(Process, SplitCommandLineByBlanksQuotesAndBackslashesBeforeQuotes)
{
    const struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"1234 ABC 0", {"1234", "ABC", "0"}},
        {"  a\t b  ", {"a", "b"}},
        {"\"C:\\Program Files\\c.exe\" x", {"C:\\Program Files\\c.exe", "x"}},
        {"\"\" b", {"", "b"}},
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\"b", {"a\"b"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},
        {"ab\"c d\"e", {"abc de"}},
        {"\xD6\xD0\xCE\xC4 x", {"\xD6\xD0\xCE\xC4", "x"}},
        // The second byte of a GBK character may be 0x5C: never a backslash.
        {"\"\x81\x5C\" x", {"\x81\x5C", "x"}},
        {"\x81\x5C\"a b\"", {"\x81\x5C" "a b"}},
        {"\"\x81\x5C\\\" b\"", {"\x81\x5C\" b"}},
        {"\"\x81\x5C\\\\\" b", {"\x81\x5C\\", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitCommandLine(c.line), c.args);
    }
}

TEST(Process, ArgsAreOneBasedAndEmptyWhenAbsent)
{
    const char* argv[] = {"Update.exe", "1234", "abc", "", "x y"};
    // Five entries give ArgCount 4, because entry 0 is the program itself. Position 0, negative
    // positions and positions past the count all give "".
    SetArgs(5, const_cast<char**>(argv));
    EXPECT_EQ(ArgCount(), 4);
    const struct {
        int position;
        const char* value;
    } cases[] = {{0, ""}, {1, "1234"}, {2, "abc"}, {3, ""}, {4, "x y"}, {5, ""}, {-1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(ArgAt(c.position), c.value);
    }
}

TEST(Process, OwnProcessIsListed)
{
    EXPECT_TRUE(IsProcessListed(CurrentProcessId()));
#ifndef _WIN32
    // Never a process group or every process.
    for (std::uint32_t pid : {0u, 0xFFFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE(pid);
        // As pid_t these ids are 0, -1 and a negative value, which kill would take as a process
        // group or as every process.
        EXPECT_FALSE(IsProcessListed(pid));
        EXPECT_FALSE(HeldProcess::Open(pid).Held());
    }
#endif
}

TEST(Process, TerminatedProcessIsNoLongerListed)
{
    Sleeper child;
    // The child must appear in the listing before it can be opened.
    ASSERT_TRUE(WaitFor([&] { return IsProcessListed(child.pid); }, 10));
    HeldProcess held = HeldProcess::Open(child.pid);
    ASSERT_TRUE(held.Held());
    EXPECT_TRUE(held.IsRunning());
    EXPECT_TRUE(held.Terminate(0));
    // Both the listing and the held handle must report the end; either one alone may lag.
    EXPECT_TRUE(WaitFor([&] { return !IsProcessListed(child.pid) && !held.IsRunning(); }, 10));
}

// A process is held only when it started no later than the time given: one
// that started after the updater cannot be its client, whatever its id.
TEST(Process, AProcessStartedAfterTheGivenTimeIsNotHeld)
{
    Sleeper child;
    ASSERT_TRUE(WaitFor([&] { return IsProcessListed(child.pid); }, 10));
    const std::uint64_t own = ProcessStartTime(CurrentProcessId());
    const std::uint64_t started = ProcessStartTime(child.pid);
    ASSERT_NE(own, 0u);
    // The cases below depend on this order: own start time, then the child's start time.
    ASSERT_GT(started, own) << "the child started after this program";
    const struct {
        const char* name;
        std::uint64_t startedBy;
        HeldProcess::Look look;
    } cases[] = {
        {"no limit", 0, HeldProcess::Look::Held},
        {"started at the limit", started, HeldProcess::Look::Held},
        {"started after this program", own, HeldProcess::Look::StartedLater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // startedBy 0 sets no limit. A limit equal to the child's start still holds it, while the
        // earlier own start time makes the child StartedLater.
        HeldProcess held = HeldProcess::Open(child.pid, c.startedBy);
        EXPECT_EQ(held.Found(), c.look);
        EXPECT_EQ(held.Held(), c.look == HeldProcess::Look::Held);
        // ImagePath is filled only for a held process.
        EXPECT_EQ(held.ImagePath().empty(), !held.Held());
        if (!held.Held()) {
            EXPECT_FALSE(held.Terminate(0)) << "only a held process is ended";
        }
    }
    // Refusing to hold or end the child left it running.
    EXPECT_TRUE(IsProcessListed(child.pid));
    EXPECT_EQ(HeldProcess::Open(0x7FFFFFF0u).Found(), HeldProcess::Look::NotListed);
}

TEST(Process, ShellOpenStartsAProgramWithItsParameterLine)
{
    ScratchDir dir;
    // The directory name contains a blank, so the path is quoted in params below.
    const std::string marker = dir / "a b\\marker.txt";
    ASSERT_TRUE(ForceDirectories(dir / "a b"));
    const std::string params = std::string(kHelperFlags) + "DISABLED_WriteMarker 1234 ABC \"" + marker + "\"";
    ASSERT_TRUE(ShellOpen(ModuleFileName(), params, ""));
    // ShellOpen returns before the child writes, and the file can exist before its bytes do, so
    // the wait is for it to be non-empty.
    ASSERT_TRUE(WaitFor([&] { return FileExists(marker) && !ReadFileBytes(NativePath(marker)).empty(); }, 30));
    EXPECT_EQ(ReadFileBytes(NativePath(marker)),
              "--gtest_also_run_disabled_tests\n--gtest_filter=ProcessHelper.DISABLED_WriteMarker\n1234\nABC\n");
}

// The started program's own runtime splits the line (under Wine: its C
// runtime with code page 936): a GBK character whose second byte is 0x5C
// before a closing quote stays inside its value.
TEST(Process, TheStartedProgramsRuntimeReadsDoubleByteCharactersWhole)
{
    ScratchDir dir;
    const std::string marker = dir / "marker.txt";
    // Two quoted values follow: the double-byte character alone, and "a", the character, an
    // escaped quote and " b".
    const std::string params = std::string(kHelperFlags) + "DISABLED_WriteMarker \"\x81\x5C\" \"a\x81\x5C\\\" b\" \"" + marker + "\"";
    ASSERT_TRUE(ShellOpen(ModuleFileName(), params, ""));
    ASSERT_TRUE(WaitFor([&] { return FileExists(marker) && !ReadFileBytes(NativePath(marker)).empty(); }, 30));
    EXPECT_EQ(ReadFileBytes(NativePath(marker)),
              "--gtest_also_run_disabled_tests\n--gtest_filter=ProcessHelper.DISABLED_WriteMarker\n\x81\x5C\na\x81\x5C\" b\n");
}

TEST(Process, ShellOpenOfAMissingProgramFails)
{
    ScratchDir dir;
    EXPECT_FALSE(ShellOpen(dir / "missing.exe", "", ""));
}

TEST(Process, ExitProcessNowRunsBeforeExitWorkThenTheHook)
{
    std::vector<std::string> order;
    std::chrono::steady_clock::time_point seenDeadline{};
    // The hook throws so that ExitProcessNow unwinds back here instead of ending the test program;
    // it must run after all BeforeExit work.
    SetExitHook([&](std::uint32_t code) {
        order.push_back("hook");
        throw ExitCalled{code};
    });
    const auto before = std::chrono::steady_clock::now();
    {
        // Its exception is dropped and the later registrations still run, in the order they were
        // registered.
        BeforeExit failing([&](auto) {
            order.push_back("failing");
            throw std::runtime_error("dropped");
        });
        BeforeExit work([&](std::chrono::steady_clock::time_point deadline) {
            order.push_back("work");
            seenDeadline = deadline;
        });
        try {
            ExitProcessNow(4194304u);
        } catch (const ExitCalled& e) {
            EXPECT_EQ(e.code, 4194304u);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"failing", "work", "hook"}));
    // Each BeforeExit work gets a deadline after the exit began and at most kBeforeExitBudget
    // ahead.
    EXPECT_GT(seenDeadline, before);
    EXPECT_LE(seenDeadline, std::chrono::steady_clock::now() + kBeforeExitBudget);

    // Both BeforeExit owners went out of scope above, so this exit runs only the hook.
    order.clear();
    try {
        ExitProcessNow(0);
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.code, 0u);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hook"})) << "registrations end with their owners";
    // Clears the hook so that later tests exit for real.
    SetExitHook(nullptr);
}
