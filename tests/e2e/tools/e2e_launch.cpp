// Starts a program, waits for it with a time-out and prints its whole exit
// code (a Unix exit status keeps only 8 bits of it).
//
//   e2e_launch [--timeout MS] [--dir DIR] [--cmdline RAW] PROGRAM [ARG...]
//
// The command line is "PROGRAM" followed by RAW when given, else by each ARG
// quoted as the C runtime splits it back. Prints "pid=N" once started, then
// "exit=CODE" (unsigned decimal) or "timeout" (the program is then ended).
// Status: 0 the program ended, 2 time-out, 3 not started, 64 usage.
#include "e2e_tool.h"

namespace {

// Quoting that CommandLineToArgv and the C runtime undo: backslashes are
// literal except before a quote.
std::string Quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        return arg;
    }
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, '\\');
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    DWORD timeout = 30000;
    std::string dir;
    std::string raw;
    bool haveRaw = false;
    e2e::Options options(argc, argv, 1);
    std::string name, value;
    while (options.Next(name, value)) {
        if (name == "timeout") {
            timeout = e2e::ToNumber(value);
        } else if (name == "dir") {
            dir = value;
        } else if (name == "cmdline") {
            raw = value;
            haveRaw = true;
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return 64;
        }
    }
    int first = options.Rest();
    if (first >= argc) {
        std::fprintf(stderr, "usage: e2e_launch [--timeout MS] [--dir DIR] [--cmdline RAW] PROGRAM [ARG...]\n");
        return 64;
    }
    const std::string program = argv[first];
    std::string commandLine = "\"" + program + "\"";
    if (haveRaw) {
        commandLine += " " + raw;
    } else {
        for (int i = first + 1; i < argc; ++i) {
            // Two appends: " " + a temporary string trips a false -Wrestrict
            // in GCC 12's optimiser.
            commandLine += ' ';
            commandLine += Quote(argv[i]);
        }
    }

    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string buffer = commandLine;  // CreateProcessA may write into it
    if (!CreateProcessA(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        e2e::Fail(3, "CreateProcess failed");
    }
    e2e::Handle process(pi.hProcess);
    e2e::Handle thread(pi.hThread);
    e2e::Emit("pid", std::to_string(pi.dwProcessId));

    if (WaitForSingleObject(process.Get(), timeout) != WAIT_OBJECT_0) {
        TerminateProcess(process.Get(), 0xDEAD);
        WaitForSingleObject(process.Get(), 5000);
        std::printf("timeout\n");
        std::fflush(stdout);
        return 2;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.Get(), &code)) {
        e2e::Fail(3, "GetExitCodeProcess failed");
    }
    e2e::Emit("exit", std::to_string(static_cast<unsigned long>(code)));
    return 0;
}
