// What differs between the publisher's tool on Windows and on a POSIX build
// server, and nothing else: files named by std::filesystem::path (wide names
// on Windows, so names of any language, not only the ANSI code page's), code
// pages, the command line and the console, where keys are made and where
// files are compressed (zstd's encoder). No
// other file of the tool asks which system it runs on.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A descriptor of the C runtime, closed by its destructor; moved, never
// copied.
class TFileDescriptor {
public:
    TFileDescriptor() = default;
    explicit TFileDescriptor(int AFd) : FFd(AFd) {}
    ~TFileDescriptor();
    TFileDescriptor(TFileDescriptor&& AOther) noexcept : FFd(AOther.FFd) { AOther.FFd = -1; }
    TFileDescriptor& operator=(TFileDescriptor&& AOther) noexcept;
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    bool IsOpen() const { return FFd >= 0; }
    // Every byte of AData; false, with errno, when a write fails.
    bool WriteAll(std::string_view AData);
    // What was written, on disk; false, with errno, when the system says not.
    bool Sync();
    // Closes it now, for the result: a write the system held back may fail
    // only here. False, with errno, on failure; closed either way.
    bool Close();

private:
    int FFd = -1;
};

// A new file for writing, never one that exists: not open, with errno
// EEXIST, when something already has the name.
TFileDescriptor CreateNewFile(const std::filesystem::path& APath);

// This process's id, to tell its temporary files from another's.
int CurrentProcessId();

struct TFileCloser {
    void operator()(std::FILE* AFile) const;
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// APath opened for reading, binary; null, with errno, when it cannot be.
TFilePtr OpenForReading(const std::filesystem::path& APath);
// Moves AFile to the byte AOffset from its start.
bool SeekTo(std::FILE* AFile, std::uint64_t AOffset);

// Two elements of paths name the same file or folder: in any case on
// Windows, byte for byte elsewhere.
bool SameNameElement(const std::filesystem::path& A, const std::filesystem::path& B);

// Where a listed file goes below an upload folder that this system's server
// serves: Windows keeps names in Unicode and its servers find them by the
// same name (AUtf8Path, "/" between names); a POSIX server finds a file by
// the bytes of the request, which the updater sends in the list's code page
// (AListPath, "\" between names).
std::filesystem::path ServedPath(std::string_view AUtf8Path, std::string_view AListPath);

// A code page of file names, converted strictly to and from UTF-8: glibc's
// iconv natively, the Win32 code-page functions on Windows.
class TCodePage {
public:
    // AName: an encoding name as iconv knows it natively ("GB2312", "GBK",
    // "CP1252"...); on Windows a code-page name or number ("GB2312", "GBK"
    // and "CP936" are code page 936). Throws std::invalid_argument when the
    // system does not know it.
    explicit TCodePage(const std::string& AName);

    // Nothing when a character has no exact form in the code page (no
    // best-fit or substitute characters) or the text is not valid UTF-8.
    std::optional<std::string> FromUtf8(std::string_view AUtf8) const;
    // Nothing when the bytes are not valid in the code page.
    std::optional<std::string> ToUtf8(std::string_view ABytes) const;

private:
    // Each system reads one of them: iconv the name, Windows the number.
    [[maybe_unused]] std::string FName;
    [[maybe_unused]] unsigned FNumber = 0;
};

// The command line's arguments after the program's name, as UTF-8. On
// Windows they are read from the wide command line: argv holds them in the
// ANSI code page, which has no form for most names.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes the console show the tool's UTF-8 output as such (Windows; a
// terminal elsewhere already does). Returns what RestoreConsole puts back.
unsigned SetUtf8Console();
void RestoreConsole(unsigned AOld);

// Keys are made and used by the build server's tool alone (OpenSSL); the
// Windows tool verifies signatures only. There it throws TPublishError
// "ACommand is in the build server's tool (Linux), not in update-publish.exe".
void RequireSigningKeys(const std::string& ACommand);

// The zstd encoder is in the build server's tool alone: the Windows build
// has the updater's decoder only. There it throws TPublishError "AOption is
// in the build server's tool (Linux), not in update-publish.exe".
void RequireFormEncoder(const std::string& AOption);

// Standard output is a terminal (a person watches): progress lines go there.
bool StdoutIsTerminal();
