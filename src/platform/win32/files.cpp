#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "../portable/internal.h"
#include "error_text.h"
#include "handle.h"
#include "platform/files.h"
#include "platform/pump.h"

namespace platform {

namespace {

thread_local DWORD t_lastError = 0;

bool Fail()
{
    t_lastError = GetLastError();
    return false;
}

bool IsLead(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

std::size_t LastSeparator(const std::string& path)
{
    // As the system's own path routines: "\" and the drive's ":".
    return detail::LastDelimiter(path, "\\:", IsLead);
}

// CopyFileA in pieces, with the thread's pump between them (Wine's
// CopyFileEx never calls its progress routine): content, last write time
// and attributes, as CopyFileA gives them.
// The copy in pieces, with the pump between them and, for CopyCheckedFile,
// the digest of the pieces. Read sharing only: nobody writes, renames or
// deletes src while it is read.
bool CopyPumped(const std::string& src, const char* temp, detail::CopyCheck* check)
{
    const win32::Handle in(CreateFileA(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!in.IsValid() || !GetFileInformationByHandle(in.Get(), &info)) {
        return false;
    }
    if (check != nullptr) {
        check->Opened();
    }
    {
        const win32::Handle out(CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.IsValid()) {
            return false;
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(in.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                return false;
            }
            if (got == 0) {
                break;
            }
            if (check != nullptr) {
                check->Update(buffer.data(), got);
            }
            DWORD put = 0;
            if (!WriteFile(out.Get(), buffer.data(), got, &put, nullptr) || put != got) {
                return false;
            }
            PumpIfDue();
        }
        if (!SetFileTime(out.Get(), nullptr, nullptr, &info.ftLastWriteTime)) {
            return false;
        }
    }
    if (check != nullptr && !check->Matches()) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    return SetFileAttributesA(temp, info.dwFileAttributes) != FALSE;
}

DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

std::string StripTrailingSeparator(const std::string& path)
{
    const std::size_t pos = LastSeparator(path);
    if (pos != std::string::npos && pos + 1 == path.size() && path[pos] == '\\' && path.size() > 1) {
        return path.substr(0, pos);
    }
    return path;
}

// Refuses what would go through a link below the link-free tree.
bool RefusedByLinks(const std::string& path)
{
    if (!CrossesLinkBelowTree(path)) {
        return false;
    }
    t_lastError = kLinkRefusedCode;
    return true;
}

}  // namespace

const unsigned long kLinkRefusedCode = ERROR_CANT_ACCESS_FILE;

namespace detail {

bool IsLinkAt(const std::string& path)
{
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    WIN32_FIND_DATAA data{};
    const win32::FindHandle find(FindFirstFileA(path.c_str(), &data));
    if (!find.IsValid()) {
        return true;  // a reparse point whose kind cannot be read
    }
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
    // Symbolic links and junctions name another place; Wine reports its
    // links to directories without a tag.
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

}  // namespace detail

std::string ModuleFileName()
{
    std::vector<char> buf(MAX_PATH + 1);
    while (true) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            const DWORD code = GetLastError();
            throw OsError("GetModuleFileNameA: " + ErrorText(code), code);
        }
        if (n < buf.size()) {
            return std::string(buf.data(), n);
        }
        buf.resize(buf.size() * 2);  // cut: a longer path than MAX_PATH
    }
}

char PathSeparator() { return '\\'; }

std::string ExtractFilePath(const std::string& path)
{
    const std::size_t pos = LastSeparator(path);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path)
{
    const std::size_t pos = LastSeparator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string NativePath(const std::string& path) { return path; }

bool FileExists(const std::string& path)
{
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::int64_t FileSizeOf(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool DirectoryExists(const std::string& path)
{
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ForceDirectories(const std::string& path)
{
    const std::string dir = StripTrailingSeparator(path);
    if (RefusedByLinks(dir)) {
        return false;
    }
    if (dir.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return Fail();
    }
    if (DirectoryExists(dir)) {
        return true;
    }
    const std::string parent = ExtractFilePath(dir);
    // A drive ("C:\") or a share root has no parent to create.
    if (!parent.empty() && StripTrailingSeparator(parent) != dir && parent != dir &&
        !ForceDirectories(parent)) {
        return false;
    }
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return Fail();
    }
    if (!DirectoryExists(dir)) {
        SetLastError(ERROR_DIRECTORY);
        return Fail();
    }
    return true;
}

bool detail::CopyOver(const std::string& src, const std::string& dst, CopyCheck* check)
{
    // Written beside the target and moved over it in one step: a failed or
    // interrupted copy leaves the target whole.
    // CopyFileA refuses a read-only or hidden target; the move does not
    // always (Wine run as root keeps read-only only as permission bits), so
    // the refusal is made here, the same on every system.
    if (RefusedByLinks(src) || RefusedByLinks(dst)) {
        return false;
    }
    const DWORD attrs = GetFileAttributesA(dst.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) != 0) {
        t_lastError = ERROR_ACCESS_DENIED;
        return false;
    }
    std::string dir = ExtractFilePath(dst);
    if (dir.empty()) {
        dir.push_back('.');
    }
    char temp[MAX_PATH + 1] = {};
    if (GetTempFileNameA(dir.c_str(), "~cp", 0, temp) == 0) {
        return Fail();
    }
    bool copied = false;
    try {
        copied = check != nullptr || CanPump() ? CopyPumped(src, temp, check)
                                                : CopyFileA(src.c_str(), temp, FALSE) != FALSE;
    } catch (...) {
        DeleteFileA(temp);
        throw;
    }
    if (copied && MoveFileExA(temp, dst.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    const DWORD code = GetLastError();
    DeleteFileA(temp);
    t_lastError = code;
    return false;
}

const unsigned long kDigestMismatchCode = ERROR_FILE_INVALID;


bool MoveFileTo(const std::string& src, const std::string& dst, bool replace)
{
    if (RefusedByLinks(src) || RefusedByLinks(dst)) {
        return false;
    }
    return MoveFileExA(src.c_str(), dst.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) || Fail();
}

bool DeleteFileAt(const std::string& path)
{
    // Deleting a link to a file may delete its target (Wine).
    return !RefusedByLinks(path) && (DeleteFileA(path.c_str()) || Fail());
}

bool ClearReadOnly(const std::string& path)
{
    return !RefusedByLinks(path) && (SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) || Fail());
}

unsigned long LastErrorCode() { return t_lastError; }

std::string win32::SystemMessage(unsigned long code)
{
    char* buf = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    const win32::LocalMemory<char> owned(buf);
    std::string text;
    if (n > 0 && buf != nullptr) {
        text.assign(buf, n);
    }
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

std::string ErrorText(unsigned long code)
{
    const std::string text = win32::SystemMessage(code);
    return text.empty() ? "system error " + std::to_string(code) : text;
}

std::string LastErrorText() { return ErrorText(LastErrorCode()); }

void OutputFileClose::operator()(std::intptr_t handle) const noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path)
{
    if (RefusedByLinks(path)) {
        throw OsError("cannot open " + path + " for writing: " + ErrorText(kLinkRefusedCode), kLinkRefusedCode);
    }
    const bool append = mode == Mode::Append;
    HANDLE h = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           append ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        t_lastError = code;
        throw OsError("cannot open " + path + " for writing: " + ErrorText(code), code);
    }
    handle_.Reset(reinterpret_cast<std::intptr_t>(h));
}

void OutputFile::Write(const void* data, std::size_t size)
{
    if (!handle_.IsValid()) {
        throw OsError("write to closed file " + path_, ERROR_INVALID_HANDLE);
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_.Get()), p, chunk, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            t_lastError = code;
            throw OsError("cannot write " + path_ + ": " + ErrorText(code), code);
        }
        p += written;
        size -= written;
    }
}

void OutputFile::Flush()
{
    if (!handle_.IsValid()) {
        throw OsError("flush of closed file " + path_, ERROR_INVALID_HANDLE);
    }
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_.Get()))) {
        const DWORD code = GetLastError();
        t_lastError = code;
        throw OsError("cannot flush " + path_ + ": " + ErrorText(code), code);
    }
}

std::vector<std::string> ListFileNames(const std::string& dir)
{
    std::vector<std::string> names;
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') {
        pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAA data;
    const win32::FindHandle find(FindFirstFileA(pattern.c_str(), &data));
    if (!find.IsValid()) {
        return names;
    }
    do {
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
            names.push_back(data.cFileName);
        }
    } while (FindNextFileA(find.Get(), &data));
    return names;
}

bool IsCopyTemporaryName(const std::string& name)
{
    // GetTempFileNameA with the prefix "~cp": "~cp", one to four hexadecimal
    // digits, ".tmp", in any case.
    if (name.size() < 8 || name.size() > 11 || _strnicmp(name.c_str(), "~cp", 3) != 0 ||
        _stricmp(name.c_str() + name.size() - 4, ".tmp") != 0) {
        return false;
    }
    for (std::size_t i = 3; i + 4 < name.size(); ++i) {
        if (!isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

void OutputFile::Close()
{
    if (!handle_.IsValid()) {
        return;
    }
    HANDLE h = reinterpret_cast<HANDLE>(handle_.Take());
    if (!CloseHandle(h)) {
        const DWORD code = GetLastError();
        t_lastError = code;
        throw OsError("cannot close " + path_ + ": " + ErrorText(code), code);
    }
}

}  // namespace platform
