/*
 * File operations on POSIX that accept Windows-style paths and act as Windows does. NativePath
 * turns every backslash into a slash. RefusedByLinks stops a path that crosses a link below the
 * link-free tree. Failures return false and leave their errno in a per-thread code that
 * LastErrorCode and LastErrorText report. CopyOver writes to a temporary file beside the target
 * and renames it over the target. OutputFile owns one write descriptor, and its methods throw
 * OsError after recording the code.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "../portable/internal.h"
#include "handle.h"
#include "platform/files.h"
#include "platform/pump.h"

namespace platform {

namespace {

// Set only on failure and never reset on success, so it holds this thread's most recent failure
// code.
thread_local int t_lastError = 0;

// Records the code and returns false, so "return Fail(x)" and "call() == 0 || Fail(errno)" each
// fit in one expression.
bool Fail(int code)
{
    t_lastError = code;
    return false;
}

// Refuses what would go through a link below the link-free tree.
bool RefusedByLinks(const std::string& path)
{
    // !Fail(ELOOP) is always true. ELOOP is therefore recorded, and true returned, only when the
    // path crosses a link.
    return CrossesLinkBelowTree(path) && !Fail(ELOOP);
}

bool StatOf(const std::string& path, struct stat& st)
{
    return ::stat(NativePath(path).c_str(), &st) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    // write may take fewer bytes than asked, so the loop writes the rest. EINTR is retried. Any
    // other error returns with errno still set, for the caller to record.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string StripTrailingSeparators(std::string path)
{
    // The size > 1 test keeps a lone "/" so the root does not become empty. For example, "a/b//"
    // becomes "a/b".
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    return path;
}

}  // namespace

const unsigned long kLinkRefusedCode = ELOOP;

namespace detail {

bool IsLinkAt(const std::string& path)
{
    struct stat st;
    return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace detail

std::string ModuleFileName()
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) {
        throw OsError("readlink /proc/self/exe: " + ErrorText(static_cast<unsigned long>(errno)),
                      static_cast<unsigned long>(errno));
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

char PathSeparator() { return '/'; }

std::string ExtractFilePath(const std::string& path)
{
    // Keeps everything up to and including the separator found at pos. With no separator the
    // result is empty.
    const std::size_t pos = detail::LastDelimiter(path, "/\\", nullptr);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path)
{
    const std::size_t pos = detail::LastDelimiter(path, "/\\", nullptr);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string NativePath(const std::string& path)
{
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return StatOf(path, st) && !S_ISDIR(st.st_mode);
}

std::int64_t FileSizeOf(const std::string& path)
{
    struct stat st;
    // Returns -1 for a path that is missing or is a directory.
    return StatOf(path, st) && !S_ISDIR(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool DirectoryExists(const std::string& path)
{
    struct stat st;
    return StatOf(path, st) && S_ISDIR(st.st_mode);
}

// Creates parents first by recursing on ExtractFilePath. For "a/b/c/", dir is "a/b/c" and the
// first call recurses on "a/b/". At "/", the stripped parent equals dir, which ends the recursion.
// A mkdir that fails with EEXIST is accepted, and the final check then turns an existing
// non-directory into ENOTDIR.
bool ForceDirectories(const std::string& path)
{
    const std::string dir = StripTrailingSeparators(NativePath(path));
    if (dir.empty()) {
        return Fail(ENOENT);
    }
    if (RefusedByLinks(dir)) {
        return false;
    }
    if (DirectoryExists(dir)) {
        return true;
    }
    const std::string parent = ExtractFilePath(dir);
    if (!parent.empty() && StripTrailingSeparators(parent) != dir && !ForceDirectories(parent)) {
        return false;
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        return Fail(errno);
    }
    return DirectoryExists(dir) || Fail(ENOTDIR);
}

bool detail::CopyOver(const std::string& src, const std::string& dst, CopyCheck* check, CopyAttributes attributes)
{
    if (RefusedByLinks(src) || RefusedByLinks(dst)) {
        return false;
    }
    const std::string from = NativePath(src);
    const std::string to = NativePath(dst);
    struct stat st;
    const posix::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.IsValid() || ::fstat(in.Get(), &st) != 0) {
        return Fail(errno);
    }
    // Opened is called once the source is open, before the directory test and before any data is
    // read.
    if (check != nullptr) {
        check->Opened();
    }
    if (S_ISDIR(st.st_mode)) {
        return Fail(EISDIR);
    }
    // Keeps the source's permission bits and, for Plain, adds owner write. A 0444 source copied
    // Plain becomes 0644.
    const mode_t mode = (st.st_mode & 07777) | (attributes == CopyAttributes::Plain ? S_IWUSR : 0);
    struct stat dstSt;
    if (::stat(to.c_str(), &dstSt) == 0) {
        // Windows refuses to overwrite a read-only file or a directory.
        if (S_ISDIR(dstSt.st_mode)) {
            return Fail(EISDIR);
        }
        if ((dstSt.st_mode & S_IWUSR) == 0) {
            return Fail(EACCES);
        }
    }
    // Written beside the target and renamed over it: a failed copy leaves the
    // target whole.
    std::string tmp;
    int fd = -1;
    // Seeded once: a random_device per copy cost more than the copy of a
    // small file.
    thread_local std::minstd_rand names{std::random_device{}()};
    // O_EXCL never reuses an existing file. After 16 names that all exist, the copy fails with
    // EEXIST.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = to + ".~cp" + std::to_string(names() % 1000000u);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return Fail(errno);
        }
    }
    if (fd < 0) {
        return Fail(EEXIST);
    }
    posix::Fd out(fd);
    char buf[1 << 16];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(in.Get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (n > 0 && !WriteAll(out.Get(), buf, static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (check != nullptr) {
            check->Update(buf, static_cast<std::size_t>(n));
        }
        // A throw from PumpIfDue removes the temporary file before it propagates, so the target is
        // left untouched.
        try {
            PumpIfDue();
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (ok && check != nullptr && !check->Matches()) {
        ::unlink(tmp.c_str());
        return Fail(EBADMSG);
    }
    if (ok) {
        // fchmod sets the exact mode that the umask filtered at open. The close is checked before
        // the rename, so a failed close leaves the target as it was.
        ok = ::fchmod(out.Get(), mode) == 0 && ::close(out.Take()) == 0 &&
             ::rename(tmp.c_str(), to.c_str()) == 0;
    }
    if (!ok) {
        // errno is saved because unlink may overwrite it.
        const int saved = errno;
        ::unlink(tmp.c_str());
        return Fail(saved);
    }
    return true;
}

const unsigned long kDigestMismatchCode = EBADMSG;


bool MoveFileTo(const std::string& src, const std::string& dst, bool replace)
{
    if (RefusedByLinks(src) || RefusedByLinks(dst)) {
        return false;
    }
    const std::string from = NativePath(src);
    const std::string to = NativePath(dst);
    if (replace) {
        // Windows refuses to replace a read-only file.
        struct stat dstSt;
        // Only regular files count here. A read-only file gives EACCES before rename is tried.
        if (::stat(to.c_str(), &dstSt) == 0 && S_ISREG(dstSt.st_mode) && (dstSt.st_mode & S_IWUSR) == 0) {
            return Fail(EACCES);
        }
        return ::rename(from.c_str(), to.c_str()) == 0 || Fail(errno);
    }
    // RENAME_NOREPLACE fails with EEXIST if the target exists. EINVAL or ENOSYS fall back to an
    // lstat test, so even a dangling link counts as present.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return Fail(errno);
    }
    // A file system without RENAME_NOREPLACE.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        return Fail(EEXIST);
    }
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail(errno);
}

bool DeleteFileAt(const std::string& path)
{
    return !RefusedByLinks(path) && (::unlink(NativePath(path).c_str()) == 0 || Fail(errno));
}

bool ClearReadOnly(const std::string& path)
{
    if (RefusedByLinks(path)) {
        return false;
    }
    struct stat st;
    const std::string p = NativePath(path);
    if (::stat(p.c_str(), &st) != 0) {
        return Fail(errno);
    }
    // Adds only the owner write bit and keeps all other bits.
    return ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 || Fail(errno);
}

unsigned long LastErrorCode() { return static_cast<unsigned long>(t_lastError); }

std::string ErrorText(unsigned long code)
{
    char buf[256];
    // The GNU strerror_r returns the text, which may not be in buf.
    const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof(buf));
    return std::string(text);
}

std::string LastErrorText() { return ErrorText(LastErrorCode()); }

void OutputFileClose::operator()(std::intptr_t handle) const noexcept { ::close(static_cast<int>(handle)); }

OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path)
{
    if (RefusedByLinks(path)) {
        throw OsError("cannot open " + path + " for writing: " + ErrorText(kLinkRefusedCode), kLinkRefusedCode);
    }
    // Append keeps existing content. Otherwise the file is truncated. New files get 0644 before
    // the umask.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
    const int fd = ::open(NativePath(path).c_str(), flags, 0644);
    if (fd < 0) {
        t_lastError = errno;
        throw OsError("cannot open " + path + " for writing: " + ErrorText(static_cast<unsigned long>(errno)),
                      static_cast<unsigned long>(errno));
    }
    handle_.Reset(fd);
}

void OutputFile::Write(const void* data, std::size_t size)
{
    if (!handle_.IsValid()) {
        throw OsError("write to closed file " + path_, EBADF);
    }
    if (!WriteAll(static_cast<int>(handle_.Get()), static_cast<const char*>(data), size)) {
        t_lastError = errno;
        throw OsError("cannot write " + path_ + ": " + ErrorText(static_cast<unsigned long>(errno)),
                      static_cast<unsigned long>(errno));
    }
}

void OutputFile::Flush()
{
    if (!handle_.IsValid()) {
        throw OsError("flush of closed file " + path_, EBADF);
    }
    // fsync asks the system to write the data to the device, not just to hand it over.
    if (::fsync(static_cast<int>(handle_.Get())) != 0) {
        t_lastError = errno;
        throw OsError("cannot flush " + path_ + ": " + ErrorText(static_cast<unsigned long>(errno)),
                      static_cast<unsigned long>(errno));
    }
}

// lstat means links, directories, ".", ".." and other non-regular entries are left out. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> ListFileNames(const std::string& dir)
{
    std::vector<std::string> names;
    const std::string native = NativePath(dir);
    const posix::Dir d(::opendir(native.c_str()));
    if (!d.IsValid()) {
        return names;
    }
    while (const dirent* e = ::readdir(d.Get())) {
        struct stat st;
        const std::string name = e->d_name;
        std::string full = native;
        full += '/';
        full += name;
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    return names;
}

bool IsCopyTemporaryName(const std::string& name)
{
    // CopyFileOver's "<target>.~cp" and up to six digits.
    const std::size_t mark = name.rfind(".~cp");
    // "setup.exe.~cp42" passes. ".~cp1" fails because mark is 0, and "a.~cp" fails because no
    // digits follow.
    if (mark == std::string::npos || mark == 0) {
        return false;
    }
    const std::string digits = name.substr(mark + 4);
    return !digits.empty() && digits.size() <= 6 &&
           digits.find_first_not_of("0123456789") == std::string::npos;
}

bool OutputFile::MoveTo(const std::string& dst)
{
    // A file open here may be renamed by its name: nothing to spare.
    const bool moved = MoveFileTo(path_, dst, true);
    // The code is saved across handle_.Reset so the one reported is that of the move.
    const int code = t_lastError;
    handle_.Reset();
    t_lastError = code;
    return moved;
}

void OutputFile::Close()
{
    if (!handle_.IsValid()) {
        return;
    }
    // Take clears handle_ before the close, so a failed close is not repeated when the handle is
    // reset or destroyed.
    const int fd = static_cast<int>(handle_.Take());
    if (::close(fd) != 0) {
        t_lastError = errno;
        throw OsError("cannot close " + path_ + ": " + ErrorText(static_cast<unsigned long>(errno)),
                      static_cast<unsigned long>(errno));
    }
}

}  // namespace platform
