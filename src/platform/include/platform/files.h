// File-system services. Paths are byte strings in the system's ANSI code page
// and may use "\" between directories; the native build turns "\" into "/".
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// An operating-system failure with its cause in the message.
class OsError : public std::runtime_error {
public:
    OsError(const std::string& what, unsigned long code);
    unsigned long Code() const { return code_; }

private:
    unsigned long code_;
};

// Full path of the running executable.
std::string ModuleFileName();
// The path separator of this platform ("\" on Windows, "/" natively).
char PathSeparator();
// Directory part of a path, ending with a separator ("" when there is none).
std::string ExtractFilePath(const std::string& path);
// Name part of a path (after the last separator).
std::string ExtractFileName(const std::string& path);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the directory with every missing parent; true when it exists after.
bool ForceDirectories(const std::string& path);
// Copies src over dst (dst replaced when it exists); false on failure, with
// LastErrorText() telling why.
bool CopyFileOver(const std::string& src, const std::string& dst);
// Moves/renames; fails when dst exists unless replace is set.
bool MoveFileTo(const std::string& src, const std::string& dst, bool replace);
bool DeleteFileAt(const std::string& path);
// Clears the read-only attribute (no-op natively, where the owner can write).
bool ClearReadOnly(const std::string& path);
// Text of the last failed call of this thread, for logs.
std::string LastErrorText();

// Native form of a system path: "\" becomes "/" in the native build.
std::string NativePath(const std::string& path);

// A file opened for exclusive writing, created or truncated. Owns its handle.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);  // throws OsError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void Write(const void* data, std::size_t size);  // throws OsError
    void Close();  // throws OsError when the final flush fails

private:
    std::intptr_t handle_;
    std::string path_;
};

}  // namespace platform
