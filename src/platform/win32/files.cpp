#include <windows.h>
#include <winternl.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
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

// Moves the file open as handle (with DELETE access) over dst, replacing it,
// through that handle: what MoveFileExA does once it has opened the file by
// its name again. ntdll's calls, as MoveFileExA makes them, take the same
// path on every Windows (SetFileInformationByHandle converts a path only on
// later ones).
bool MoveOpenFile(HANDLE handle, const std::string& dst)
{
    using DosToNtFn = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, void*);
    using FreeFn = VOID(NTAPI*)(PUNICODE_STRING);
    using SetFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using ToDosFn = ULONG(NTAPI*)(NTSTATUS);
    static const struct Ntdll {
        DosToNtFn DosToNt;
        FreeFn Free;
        SetFn Set;
        ToDosFn ToDos;
    } nt = [] {
        HMODULE module = GetModuleHandleW(L"ntdll.dll");
        auto get = [module](const char* name) {
            return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, name));
        };
        return Ntdll{reinterpret_cast<DosToNtFn>(get("RtlDosPathNameToNtPathName_U")),
                     reinterpret_cast<FreeFn>(get("RtlFreeUnicodeString")),
                     reinterpret_cast<SetFn>(get("NtSetInformationFile")),
                     reinterpret_cast<ToDosFn>(get("RtlNtStatusToDosError"))};
    }();
    if (nt.DosToNt == nullptr || nt.Free == nullptr || nt.Set == nullptr || nt.ToDos == nullptr) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    const int chars = MultiByteToWideChar(CP_ACP, 0, dst.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wide(chars > 0 ? static_cast<std::size_t>(chars) : 1u, L'\0');
    UNICODE_STRING name{};
    if (chars <= 0 || MultiByteToWideChar(CP_ACP, 0, dst.c_str(), -1, wide.data(), chars) != chars ||
        !nt.DosToNt(wide.data(), &name, nullptr, nullptr)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name.Length + sizeof(WCHAR), '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = name.Length;
    std::memcpy(rename->FileName, name.Buffer, name.Length);
    nt.Free(&name);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = nt.Set(handle, &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    if (status < 0) {
        SetLastError(nt.ToDos(status));
        return false;
    }
    return true;
}

// A temporary file beside the target, named as GetTempFileNameA names it
// with the prefix "~cp" (one to four hexadecimal digits, ".tmp"), made here
// with CREATE_NEW and held open: the copy is written through the handle that
// made the name, rather than the system making, closing and reopening it.
win32::Handle CreateCopyTemporary(const std::string& dir, std::string& name)
{
    thread_local unsigned next = (GetTickCount() ^ (GetCurrentProcessId() << 4)) & 0xFFFFu;
    for (unsigned tries = 0; tries < 0xFFFFu; ++tries) {
        next = (next + 1) & 0xFFFFu;
        if (next == 0) {
            next = 1;
        }
        char unique[16];
        std::snprintf(unique, sizeof unique, "~cp%x.tmp", next);
        name = dir + unique;
        win32::Handle out(
            CreateFileA(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.IsValid() || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) {
            return out;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return win32::Handle();
}

// The copy in pieces, with the thread's pump between them (Wine's CopyFileEx
// never calls its progress routine) and, for CopyCheckedFile, the digest of
// the pieces; then the source's last write time and attributes (or plain
// ones), as CopyFileA gives them, set through the open handle. Pieces of
// 64 KiB, as Wine's CopyFileA: under Wine, pieces of 1 MiB made a copy of
// 512 MiB several times slower.
bool CopyPieces(HANDLE in, HANDLE out, const FILE_BASIC_INFO& source, detail::CopyCheck* check,
                CopyAttributes attributes)
{
    std::vector<char> buffer(std::size_t{64} << 10);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            break;
        }
        if (check != nullptr) {
            check->Update(buffer.data(), got);
        }
        DWORD put = 0;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
            return false;
        }
        PumpIfDue();
    }
    if (check != nullptr && !check->Matches()) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime = source.LastWriteTime;
    basic.FileAttributes = attributes == CopyAttributes::Plain ? FILE_ATTRIBUTE_NORMAL : source.FileAttributes;
    return SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic) != FALSE;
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

bool detail::CopyOver(const std::string& src, const std::string& dst, CopyCheck* check, CopyAttributes attributes)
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
    // A checked source is shared for reading only: nobody writes, renames or
    // deletes it while it is read. Others share as CopyFileA does.
    const DWORD sharing = check != nullptr ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const win32::Handle in(
        CreateFileA(src.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // The basic information only: GetFileInformationByHandle also asks for
    // the volume's serial number, a trip to the mount manager under Wine.
    FILE_BASIC_INFO info;
    if (!in.IsValid() || !GetFileInformationByHandleEx(in.Get(), FileBasicInfo, &info, sizeof info)) {
        return Fail();
    }
    if (check != nullptr) {
        check->Opened();
    }
    std::string temp;
    win32::Handle out = CreateCopyTemporary(ExtractFilePath(dst), temp);
    if (!out.IsValid()) {
        return Fail();
    }
    bool copied = false;
    try {
        copied = CopyPieces(in.Get(), out.Get(), info, check, attributes);
    } catch (...) {
        out.Reset();
        DeleteFileA(temp.c_str());
        throw;
    }
    if (copied && MoveOpenFile(out.Get(), dst)) {
        return CloseHandle(out.Take()) != FALSE || Fail();
    }
    const DWORD code = GetLastError();
    out.Reset();
    DeleteFileA(temp.c_str());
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
    HANDLE h = CreateFileA(path.c_str(),
                           append ? FILE_APPEND_DATA : GENERIC_WRITE | (mode == Mode::Movable ? DELETE : 0),
                           append ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        t_lastError = code;
        throw OsError("cannot open " + path + " for writing: " + ErrorText(code), code);
    }
    handle_.Reset(reinterpret_cast<std::intptr_t>(h));
    movable_ = mode == Mode::Movable;
}

bool OutputFile::MoveTo(const std::string& dst)
{
    bool moved = false;
    if (RefusedByLinks(path_) || RefusedByLinks(dst)) {
        moved = false;
    } else if (movable_ && handle_.IsValid()) {
        moved = MoveOpenFile(reinterpret_cast<HANDLE>(handle_.Get()), dst) || Fail();
    } else {
        handle_.Reset();
        moved = MoveFileExA(path_.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING) || Fail();
    }
    const DWORD code = t_lastError;
    handle_.Reset();
    t_lastError = code;
    return moved;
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
