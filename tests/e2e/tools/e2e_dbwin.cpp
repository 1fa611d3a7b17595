// Collects the debugger output of every process of the prefix, as a debug
// monitor does (DBWIN_BUFFER, DBWIN_BUFFER_READY, DBWIN_DATA_READY).
//
//   e2e_dbwin --out FILE [--stop-file PATH] [--max-seconds N]
//
// Appends one line per trace to FILE: the sender's process id, ":", the
// exact bytes of the trace, then LF. Prints "ready" once the buffer exists.
// Ends when PATH exists (after taking a trace still pending) or after N
// seconds (default 120). Status: 0, 3 when another monitor runs, 64 usage.
#include "e2e_tool.h"

namespace {

struct DbwinBuffer {
    DWORD pid;
    char text[4096 - sizeof(DWORD)];
};

class View {
public:
    explicit View(void* p) : p_(p) {}
    ~View()
    {
        if (p_ != nullptr) {
            UnmapViewOfFile(p_);
        }
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    void* Get() const { return p_; }

private:
    void* p_;
};

class File {
public:
    explicit File(const std::string& path) : f_(std::fopen(path.c_str(), "ab")) {}
    ~File()
    {
        if (f_ != nullptr) {
            std::fclose(f_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* Get() const { return f_; }

private:
    std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string out, stopFile;
    DWORD maxSeconds = 120;
    e2e::Options options(argc, argv, 1);
    std::string name, value;
    while (options.Next(name, value)) {
        if (name == "out") {
            out = value;
        } else if (name == "stop-file") {
            stopFile = value;
        } else if (name == "max-seconds") {
            maxSeconds = e2e::ToNumber(value);
        } else {
            std::fprintf(stderr, "unknown option --%s\n", name.c_str());
            return 64;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: e2e_dbwin --out FILE [--stop-file PATH] [--max-seconds N]\n");
        return 64;
    }
    File file(out);
    if (file.Get() == nullptr) {
        e2e::Fail(3, "cannot open the output file");
    }

    e2e::Handle bufferReady(CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY"));
    if (!bufferReady.Valid() || GetLastError() == ERROR_ALREADY_EXISTS) {
        e2e::Fail(3, "another debug monitor is running");
    }
    e2e::Handle dataReady(CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY"));
    e2e::Handle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DbwinBuffer), "DBWIN_BUFFER"));
    if (!dataReady.Valid() || !mapping.Valid()) {
        e2e::Fail(3, "cannot create the debug buffer");
    }
    View view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(DbwinBuffer)));
    if (view.Get() == nullptr) {
        e2e::Fail(3, "cannot map the debug buffer");
    }
    const auto* buffer = static_cast<const DbwinBuffer*>(view.Get());
    std::printf("ready\n");
    std::fflush(stdout);

    const ULONGLONG end = GetTickCount64() + maxSeconds * 1000ULL;
    SetEvent(bufferReady.Get());
    for (;;) {
        if (WaitForSingleObject(dataReady.Get(), 100) == WAIT_OBJECT_0) {
            const std::size_t n = strnlen(buffer->text, sizeof buffer->text);
            std::fprintf(file.Get(), "%lu:", static_cast<unsigned long>(buffer->pid));
            std::fwrite(buffer->text, 1, n, file.Get());
            std::fputc('\n', file.Get());
            std::fflush(file.Get());
            SetEvent(bufferReady.Get());
            continue;
        }
        // Only when no trace is pending: a sender that has signalled is read first.
        if (!stopFile.empty() && GetFileAttributesA(stopFile.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return 0;
        }
        if (GetTickCount64() >= end) {
            return 0;
        }
    }
}
