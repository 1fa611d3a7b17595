/*
 * Wraps the Win32 calls the program uses for processes: its own module handle and exit, its
 * argument list, shell opening, whether a process id is listed, process start times, and a held
 * handle to another process. HeldProcess::Open opens a handle with fallback rights and compares
 * the process's creation time with the caller's startedBy, so a process id reused by a later
 * process is reported as StartedLater. The other HeldProcess methods act only while Held() is
 * true. Start times are 64-bit FILETIME counts, and 0 stands for unknown.
 */
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "../portable/internal.h"
#include "handle.h"
#include "platform/process.h"

namespace platform {

namespace {
// PROCESS_ALL_ACCESS as older systems define it; the newer, larger value is
// refused by them.
constexpr DWORD kProcessAllAccessOld = 0x1F0FFF;
}  // namespace

std::uint32_t InstanceHandle()
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
}

namespace detail {

void SystemExit(std::uint32_t code)
{
    ExitProcess(code);
}

std::vector<std::string> LoadProcessArgs()
{
    // The runtime's own split of the command line.
    std::vector<std::string> args;
    // Index 0, the program itself, is skipped, and a null entry becomes an empty argument.
    for (int i = 1; i < __argc; ++i) {
        args.emplace_back(__argv[i] != nullptr ? __argv[i] : "");
    }
    return args;
}

}  // namespace detail

bool ShellOpen(const std::string& file, const std::string& params, const std::string& dir, Hwnd owner,
               int showCmd)
{
    const HINSTANCE r = ShellExecuteA(reinterpret_cast<HWND>(owner), "Open", file.c_str(),
                                      params.empty() ? nullptr : params.c_str(),
                                      dir.empty() ? nullptr : dir.c_str(), showCmd);
    // ShellExecuteA returns a value above 32 on success; values of 32 or less are error codes.
    return reinterpret_cast<std::intptr_t>(r) > 32;
}

void HeldProcessClose::operator()(std::intptr_t handle) const noexcept
{
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool IsProcessListed(std::uint32_t pid)
{
    const win32::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.IsValid()) {
        return false;  // no list: counts as not running
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW requires dwSize to be set to the structure's size before the walk starts.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snap.Get(), &entry); more; more = Process32NextW(snap.Get(), &entry)) {
        if (entry.th32ProcessID == pid) {
            return true;
        }
    }
    return false;
}

namespace {

std::uint64_t CreationTimeOf(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        // 0 means unknown: ProcessStartTime passes it on, and Open never treats 0 as later than
        // startedBy.
        return 0;
    }
    // The two halves are joined into one count, e.g. high 0x1 and low 0x2 give 0x100000002.
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::uint64_t ProcessStartTime(std::uint32_t pid)
{
    // The current process uses its pseudo-handle, which needs no open and no close.
    if (pid == GetCurrentProcessId()) {
        return CreationTimeOf(GetCurrentProcess());
    }
    const win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process.IsValid() ? CreationTimeOf(process.Get()) : 0;
}

HeldProcess HeldProcess::Open(std::uint32_t pid, std::uint64_t startedBy)
{
    HeldProcess held;
    HANDLE process = OpenProcess(kProcessAllAccessOld, FALSE, pid);
    if (process == nullptr) {
        // The rights that ending, watching and reading its start need, where
        // all are refused; then without its start.
        process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    }
    if (process == nullptr) {
        process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    }
    if (process == nullptr) {
        // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has that id; any other
        // refusal means the process exists but could not be opened.
        held.look_ = GetLastError() == ERROR_INVALID_PARAMETER ? Look::NotListed : Look::NotOpened;
        return held;
    }
    held.handle_.Reset(reinterpret_cast<std::intptr_t>(process));
    // A handle opened without query rights yields a creation time of 0, so it passes as Held. A
    // creation time later than startedBy means the id now names another process, so the result
    // carries no handle.
    if (startedBy != 0 && CreationTimeOf(process) > startedBy) {
        HeldProcess later;
        later.look_ = Look::StartedLater;
        return later;
    }
    held.look_ = Look::Held;
    return held;
}

std::string HeldProcess::ImagePath() const
{
    if (!Held()) {
        return {};
    }
    char path[MAX_PATH * 2] = {};
    // The size goes in as the buffer's capacity and comes back as the length written, without the
    // terminator.
    DWORD size = sizeof path;
    return QueryFullProcessImageNameA(reinterpret_cast<HANDLE>(handle_.Get()), 0, path, &size) ? std::string(path, size)
                                                                                               : std::string();
}

bool HeldProcess::IsRunning() const
{
    // A zero wait only polls: WAIT_TIMEOUT means the process is not yet signalled, so it is still
    // running. A signalled or failed wait counts as not running.
    return Held() && WaitForSingleObject(reinterpret_cast<HANDLE>(handle_.Get()), 0) == WAIT_TIMEOUT;
}

bool HeldProcess::Terminate(std::uint32_t exitCode)
{
    return Held() && TerminateProcess(reinterpret_cast<HANDLE>(handle_.Get()), exitCode) != 0;
}

void SleepMs(unsigned ms) { Sleep(ms); }

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace platform
