// A stand-in for the client program that calls the updater.
//
//   e2e_client [--lifetime MS] [--start-delay MS]
//   e2e_client --kill PID
//
// Each start appends one line "pid=N cmdline=TEXT" to the file named like the
// executable plus ".starts" (beside it), then the process stays until it is
// ended from outside, or LIFETIME ms have passed (default 300000, so a test
// that forgets it leaves nothing behind for long). START-DELAY models a
// client that is slow to come up: the line is written only after it.
// TerminateProcess cannot be refused, so a client that "ends slowly" is not
// modelled beyond that.
//
// --kill ends the process PID (exit code 0) and waits up to 10 s for it to
// go; status 0 when it is gone, 1 otherwise.
#include "e2e_tool.h"

namespace {

int Kill(DWORD pid)
{
    e2e::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process.Valid()) {
        e2e::Fail(1, "OpenProcess");
    }
    TerminateProcess(process.Get(), 0);
    return WaitForSingleObject(process.Get(), 10000) == WAIT_OBJECT_0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    DWORD lifetime = 300000, startDelay = 0;
    e2e::Options options(argc, argv, 1);
    std::string name, value;
    while (options.Next(name, value)) {
        if (name == "kill") {
            return Kill(e2e::ToNumber(value));
        }
        if (name == "lifetime") {
            lifetime = e2e::ToNumber(value);
        } else if (name == "start-delay") {
            startDelay = e2e::ToNumber(value);
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return 64;
        }
    }
    Sleep(startDelay);

    char exe[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        e2e::Fail(1, "GetModuleFileNameA");
    }
    const std::string record = std::string(exe) + ".starts";
    const std::string line =
        "pid=" + std::to_string(GetCurrentProcessId()) + " cmdline=" + GetCommandLineA() + "\r\n";
    // Appended in one write, so that two starts never mix their lines.
    e2e::Handle file(CreateFileA(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        e2e::Fail(1, "CreateFileA");
    }
    DWORD written = 0;
    if (!WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        e2e::Fail(1, "WriteFile");
    }
    file.Reset();
    e2e::Emit("pid", std::to_string(GetCurrentProcessId()));
    Sleep(lifetime);
    return 0;
}
