// File-system services. Paths are byte strings in the system's ANSI code page
// and may use "\" between directories; the native build turns "\" into "/".
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scoped.h"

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
// Directory part of a path, ending with its separator ("" when there is
// none). "\" separates in both builds, "/" natively too, ":" on Windows; a
// double-byte character of the ANSI code page never counts as a separator.
std::string ExtractFilePath(const std::string& path);
// Name part of a path (after the last separator).
std::string ExtractFileName(const std::string& path);

bool FileExists(const std::string& path);
// Size in bytes of a plain file; -1 when there is none (or a directory).
std::int64_t FileSizeOf(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the directory with every missing parent; true when it exists after.
bool ForceDirectories(const std::string& path);
// ForceDirectories for the files of a pass, which share a few directories:
// a directory found or made once is taken to stay and is not looked at again
// by the same maker.
class DirectoryMaker {
public:
    bool Force(const std::string& dir)
    {
        if (known_.count(dir) != 0) {
            return true;
        }
        if (!ForceDirectories(dir)) {
            return false;
        }
        known_.insert(dir);
        return true;
    }

private:
    std::set<std::string> known_;
};
// Copies src over dst (dst replaced when it exists); false on failure, with
// LastErrorText() telling why. A read-only dst is not replaced (natively:
// a dst without the owner's write bit), as on Windows. The copy is written
// to a temporary file beside dst and moved over it in one step, so a failed
// or interrupted copy leaves dst whole and a failed one leaves no temporary
// file behind. The thread's pump (pump.h) runs between the pieces of a copy;
// an exception of the pump ends the copy as a failure does, then passes on.
// With CopyAttributes::OfSource the copy takes src's attributes (natively its
// permission bits); Plain gives it those ClearReadOnly leaves (natively src's
// bits with the owner's write bit). On Windows it keeps src's last write
// time, as CopyFileA does.
enum class CopyAttributes { OfSource, Plain };
bool CopyFileOver(const std::string& src, const std::string& dst,
                  CopyAttributes attributes = CopyAttributes::OfSource);
// The digest a CopyCheckedFile computes on the way.
enum class DigestKind { Md5, Sha256 };
struct CheckedCopy {
    bool Copied = false;  // dst holds the bytes read, whose digest was expected
    // Upper-case hexadecimal digest of every byte read from src, when it was
    // read to its end and copied or refused for its digest; "" otherwise.
    std::string Digest;
};
// CopyFileOver for bytes that must be the ones checked: src is opened once,
// through a handle that lets nobody write it meanwhile (Windows: read sharing
// only; natively its file stays the one opened, whatever is renamed over its
// name), read once, digested as it is written to the temporary file, and dst
// is replaced only when that digest equals expected (hexadecimal, either
// case). A src changed or swapped after whatever check came before is thus
// never put in place unchecked. Not copied: LastErrorCode() says why
// (kDigestMismatchCode when only the digest differed).
CheckedCopy CopyCheckedFile(const std::string& src, const std::string& dst, DigestKind kind,
                            const std::string& expected);
// ERROR_FILE_INVALID on Windows, EBADMSG natively.
extern const unsigned long kDigestMismatchCode;
// Tests: runs once src is open, before its first byte is read; {} removes it.
void SetCheckedCopyHook(std::function<void()> hook);

// Moves/renames; fails when dst exists unless replace is set. A read-only
// dst is not replaced (natively: a dst without the owner's write bit), as on
// Windows.
bool MoveFileTo(const std::string& src, const std::string& dst, bool replace);
bool DeleteFileAt(const std::string& path);
// Names of the plain files directly in dir (no directories); empty when the
// directory cannot be read.
std::vector<std::string> ListFileNames(const std::string& dir);
// True for a name of the form CopyFileOver gives its temporary file; one
// that a killed copy left behind stays beside its target.
bool IsCopyTemporaryName(const std::string& name);
// Clears the read-only attribute (natively: gives the owner the write bit).
bool ClearReadOnly(const std::string& path);
// Text of the last failed call of this thread, for logs.
std::string LastErrorText();
// Code of that failure (GetLastError on Windows, errno natively).
unsigned long LastErrorCode();
// The system's text for an error code (FormatMessage / strerror).
std::string ErrorText(unsigned long code);

// Below this directory (the program directory) nothing is written, created,
// moved, deleted or changed through a symbolic link or a directory junction:
// the services above refuse, with LastErrorCode() kLinkRefusedCode, a path
// of which a component below the directory (the last one included) is one.
// Other reparse points (cloud placeholders) pass, and the directory's own
// path may hold links. "" lifts the rule.
void SetLinkFreeTree(const std::string& dir);
// ERROR_CANT_ACCESS_FILE on Windows, ELOOP natively.
extern const unsigned long kLinkRefusedCode;
// True when the rule above refuses this path.
bool CrossesLinkBelowTree(const std::string& path);

// Native form of a system path: "\" becomes "/" in the native build.
std::string NativePath(const std::string& path);

// The whole content of a file, read at once; false when it cannot be opened
// or read (out then holds what was read, if anything).
bool ReadWholeFile(const std::string& path, std::string& out);
// The rest of a stream opened for binary reading, to its end: for a file
// opened by other means (a UTF-16 name). False on a read error.
bool ReadToEnd(std::FILE* file, std::string& out);
// Hands a file's content to piece in order, 64 KiB at a time, so that a
// large file is never held whole; false when it cannot be opened or read.
bool ReadFilePieces(const std::string& path, const std::function<void(const void* data, std::size_t size)>& piece);

// Closes what an OutputFile holds (a HANDLE on Windows, a descriptor
// natively), without looking at the result.
struct OutputFileClose {
    static constexpr std::intptr_t Invalid() { return -1; }
    void operator()(std::intptr_t handle) const noexcept;
};

// A file opened for writing. Owns its handle.
//  - Truncate: created or truncated, opened for exclusive writing;
//  - Movable:  as Truncate, and MoveTo moves it through the open handle;
//  - Append:   created when missing, else written at its end and never
//              truncated; others may read and append meanwhile (log files).
// Each Write goes to the operating system at once (no user-space buffer).
class OutputFile {
public:
    enum class Mode { Truncate, Movable, Append };
    explicit OutputFile(const std::string& path, Mode mode = Mode::Truncate);  // throws OsError
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void Write(const void* data, std::size_t size);  // throws OsError
    // Has the system write what was written to the disk before returning.
    void Flush();  // throws OsError
    void Close();  // throws OsError when closing fails
    // Moves the file over dst as MoveFileTo(path, dst, true) does, and closes
    // it. A Movable file is moved through its open handle, which spares the
    // system opening it by its name again; any other is closed first. False
    // when it was not moved (LastErrorCode() says why); it is closed then.
    bool MoveTo(const std::string& dst);

private:
    Scoped<std::intptr_t, OutputFileClose> handle_;
    std::string path_;
    [[maybe_unused]] bool movable_ = false;  // used by the Windows build only
};

}  // namespace platform
