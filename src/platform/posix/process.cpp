#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "../portable/internal.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

// Only a positive pid names one process: kill() reads 0 and negative values
// as process groups, and an id from outside must never reach that far.
bool IsSingleProcessId(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

std::uint32_t InstanceHandle() { return 4194304u; }

namespace detail {

void SystemExit(std::uint32_t code) { std::_Exit(static_cast<int>(code)); }

std::vector<std::string> LoadProcessArgs()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (!args.empty()) {
        args.erase(args.begin());  // the program name
    }
    return args;
}

}  // namespace detail

bool ShellOpen(const std::string& file, const std::string& params, const std::string& dir, Hwnd, int)
{
    const std::string path = NativePath(file);
    std::vector<std::string> args = SplitCommandLine(params);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string cwd = NativePath(dir);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // Nobody waits for a started program; reap it so it leaves no zombie
    // that would still be listed.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void HeldProcessClose::operator()(std::intptr_t handle) const noexcept { ::close(static_cast<int>(handle)); }

bool IsProcessListed(std::uint32_t pid)
{
    if (!IsSingleProcessId(pid)) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    // A process that has ended but was not reaped yet is no longer running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
        const char state = line[close + 2];
        return state != 'Z' && state != 'X';
    }
    return true;
}

std::uint64_t ProcessStartTime(std::uint32_t pid)
{
    if (!IsSingleProcessId(pid)) {
        return 0;
    }
    // The 22nd field, the 20th after the name in parentheses (which may hold
    // blanks and parentheses itself).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::size_t pos = close + 1;
    for (int field = 0; field < 19 && pos != std::string::npos; ++field) {
        pos = line.find(' ', pos + 1);
    }
    return pos == std::string::npos ? 0 : std::strtoull(line.c_str() + pos + 1, nullptr, 10);
}

HeldProcess HeldProcess::Open(std::uint32_t pid, std::uint64_t startedBy)
{
    HeldProcess held;
    if (!IsSingleProcessId(pid)) {
        return held;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        held.look_ = errno == ESRCH ? Look::NotListed : Look::NotOpened;
        return held;
    }
    held.handle_.Reset(fd);
    // Read while the pidfd's process still runs: the id is then its own.
    const std::uint64_t started = ProcessStartTime(pid);
    if (!held.IsRunning()) {
        return {};  // ended, not yet reaped: no longer listed
    }
    if (startedBy != 0 && started > startedBy) {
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
    // The pidfd's own process: its id is in the fdinfo.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle_.Get()));
    std::string line;
    long pid = -1;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            pid = std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    if (pid <= 0) {
        return {};
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool HeldProcess::IsRunning() const
{
    if (!Held()) {
        return false;
    }
    // A pidfd turns readable when its process has ended.
    pollfd p{static_cast<int>(handle_.Get()), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool HeldProcess::Terminate(std::uint32_t)
{
    return Held() && ::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_.Get()), SIGKILL, nullptr, 0) == 0;
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
