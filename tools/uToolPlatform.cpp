/*
 * Implements, twice, the primitives in which the tool differs between systems: Win32 and the C
 * runtime under _WIN32, POSIX and iconv otherwise. After the #endif, TFileDescriptor and
 * CreateNewFile are written once, on top of each system's OpenNew, WriteSome, SyncFd and CloseFd.
 * On Windows a code page is turned into its number and converted through UTF-16; elsewhere an
 * iconv handle is opened for each conversion. Both ways fail rather than substitute a character.
 * On Windows, RequireSigningKeys and RequireFormEncoder throw and the signing and encoding
 * functions call them; on POSIX both do nothing.
 */
#include "uToolPlatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/text.h"
#include "uPublishError.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cwctype>

#include "uFormMaker.h"
#include "uKeyFile.h"
#else
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

int OpenNew(const fs::path& APath)
{
    // _O_CREAT with _O_EXCL fails when the name exists, and _O_BINARY keeps newlines untranslated.
    return _wopen(APath.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

long WriteSome(int AFd, const char* AData, std::size_t ASize)
{
    // The cast to unsigned holds because WriteAll never passes more than kWritePiece.
    return _write(AFd, AData, static_cast<unsigned>(ASize));
}

int SyncFd(int AFd) { return _commit(AFd); }

int CloseFd(int AFd) { return _close(AFd); }

}  // namespace

int CurrentProcessId() { return _getpid(); }

TFilePtr OpenForReading(const fs::path& APath) { return TFilePtr(_wfopen(APath.c_str(), L"rb")); }

bool SeekTo(std::FILE* AFile, std::uint64_t AOffset)
{
    return _fseeki64(AFile, static_cast<__int64>(AOffset), SEEK_SET) == 0;
}

bool SameNameElement(const fs::path& A, const fs::path& B)
{
    // Windows names ignore case.
    const std::wstring& x = A.native();
    const std::wstring& y = B.native();
    // Names of different lengths differ; equal lengths are compared one wide character at a time,
    // with the case lowered.
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](wchar_t c, wchar_t d) {
               return std::towlower(c) == std::towlower(d);
           });
}

fs::path ServedPath(std::string_view AUtf8Path, std::string_view AListPath)
{
    (void)AListPath;
    // Windows serves the Unicode name, so the list path is not needed.
    return fs::path(std::u8string(AUtf8Path.begin(), AUtf8Path.end()));
}

namespace {

// "936", "CP936", "WINDOWS-1252" and the usual names of the code pages that
// Windows uses as ANSI code pages.
unsigned CodePageOf(const std::string& AName)
{
    // The name is upper-cased first, so "gbk" and "cp936" are found as well.
    const std::string name = platform::UpperAscii(AName);
    struct Alias {
        const char* Name;
        unsigned CodePage;
    };
    static const Alias kAliases[] = {
        {"GB2312", 936}, {"GBK", 936},      {"EUC-CN", 936}, {"SHIFT_JIS", 932}, {"SJIS", 932},
        {"BIG5", 950},   {"EUC-KR", 949},   {"UHC", 949},    {"UTF-8", 65001},   {"UTF8", 65001},
        {"LATIN1", 1252}, {"ISO-8859-1", 1252},
    };
    for (const Alias& alias : kAliases) {
        if (name == alias.Name) {
            return alias.CodePage;
        }
    }
    std::string digits = name;
    // At most one prefix is stripped, "WINDOWS-" being tried before "CP". "cp1252" becomes "1252",
    // and "936" stays as it is.
    for (const char* prefix : {"WINDOWS-", "CP"}) {
        const std::string p(prefix);
        if (digits.compare(0, p.size(), p) == 0) {
            digits.erase(0, p.size());
            break;
        }
    }
    // Five digits keep strtoul within unsigned and still allow 65001.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned cp = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
    // Zero means unknown, and the TCodePage constructor throws on it.
    return IsValidCodePage(cp) ? cp : 0;
}

std::optional<std::wstring> WideFrom(unsigned ACodePage, std::string_view AText)
{
    // The empty case returns early because a length of 0 would otherwise read as failure.
    if (AText.empty()) {
        return std::wstring();
    }
    // The first call only measures and the second fills. With MB_ERR_INVALID_CHARS, invalid input
    // gives 0 and so nothing.
    const int len = MultiByteToWideChar(ACodePage, MB_ERR_INVALID_CHARS, AText.data(),
                                        static_cast<int>(AText.size()), nullptr, 0);
    if (len <= 0) {
        return std::nullopt;
    }
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    MultiByteToWideChar(ACodePage, MB_ERR_INVALID_CHARS, AText.data(), static_cast<int>(AText.size()),
                        out.data(), len);
    return out;
}

std::optional<std::string> NarrowTo(unsigned ACodePage, const std::wstring& AText)
{
    if (AText.empty()) {
        return std::string();
    }
    // UTF-8 has every character and takes neither the flag nor the default.
    const bool utf8 = ACodePage == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    const int len = WideCharToMultiByte(ACodePage, flags, AText.data(), static_cast<int>(AText.size()),
                                        nullptr, 0, nullptr, utf8 ? nullptr : &usedDefault);
    // WC_NO_BEST_FIT_CHARS forbids look-alike characters, and usedDefault reports a character
    // replaced by the default one; either failure makes the result nothing.
    if (len <= 0 || usedDefault) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(ACodePage, flags, AText.data(), static_cast<int>(AText.size()), out.data(), len,
                        nullptr, utf8 ? nullptr : &usedDefault);
    if (usedDefault) {
        return std::nullopt;
    }
    return out;
}

std::string Utf8FromWide(const wchar_t* AText)
{
    // A length of -1 counts the terminator, so len <= 1 means an empty string or a failure;
    // pop_back drops the terminator again.
    const int len = WideCharToMultiByte(CP_UTF8, 0, AText, -1, nullptr, 0, nullptr, nullptr);
    if (len <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, AText, -1, out.data(), len, nullptr, nullptr);
    out.pop_back();
    return out;
}

}  // namespace

TCodePage::TCodePage(const std::string& AName) : FName(AName), FNumber(CodePageOf(AName))
{
    if (FNumber == 0) {
        throw std::invalid_argument("unknown encoding '" + AName + "' (give a code page such as GB2312 or CP1252)");
    }
}

std::optional<std::string> TCodePage::FromUtf8(std::string_view AUtf8) const
{
    // Both directions go through UTF-16, so invalid UTF-8 fails in WideFrom.
    const std::optional<std::wstring> wide = WideFrom(CP_UTF8, AUtf8);
    if (!wide) {
        return std::nullopt;
    }
    return NarrowTo(FNumber, *wide);
}

std::optional<std::string> TCodePage::ToUtf8(std::string_view ABytes) const
{
    const std::optional<std::wstring> wide = WideFrom(FNumber, ABytes);
    if (!wide) {
        return std::nullopt;
    }
    return NarrowTo(CP_UTF8, *wide);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    struct LocalFreer {
        void operator()(wchar_t** p) const { LocalFree(p); }
    };
    // argv is ignored. The wide command line is split by CommandLineToArgvW, whose array is freed
    // with LocalFree; starting at 1 skips the program's name, and a failed split gives no
    // arguments.
    const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    for (int i = 1; wide && i < count; ++i) {
        args.push_back(Utf8FromWide(wide.get()[i]));
    }
    return args;
}

unsigned SetUtf8Console()
{
    // The old code page is returned for RestoreConsole to put back.
    const unsigned old = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    return old;
}

void RestoreConsole(unsigned AOld) { SetConsoleOutputCP(AOld); }

namespace {

[[noreturn]] void OnBuildServerOnly(const std::string& AWhat)
{
    throw TPublishError(AWhat + " is in the build server's tool (Linux), not in update-publish.exe");
}

}  // namespace

void RequireSigningKeys(const std::string& ACommand) { OnBuildServerOnly(ACommand); }

// Never reached: every caller asks RequireSigningKeys first.
std::string GenerateKeyFile(const fs::path&, const std::optional<std::string>&)
{
    RequireSigningKeys("keygen");
    return {};
}

std::vector<std::uint8_t> SignWithKeyFile(const fs::path&, const std::optional<std::string>&, const std::string&)
{
    RequireSigningKeys("sign");
    return {};
}

void RequireFormEncoder(const std::string& AOption) { OnBuildServerOnly(AOption); }

// Never reached: every caller asks RequireFormEncoder first.
TFormsResult MakeFileForms(const fs::path&, const TReleaseScan&, const std::vector<TFileRcd>&, const TFormsOptions&,
                           const std::string&, unsigned, std::vector<std::string>&)
{
    RequireFormEncoder("--compress");
    return {};
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

#else

namespace {

// O_EXCL makes the call fail when the name exists, and the mode 0666 is reduced by the process's
// umask.
int OpenNew(const fs::path& APath) { return open(APath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

long WriteSome(int AFd, const char* AData, std::size_t ASize)
{
    ssize_t n = 0;
    // Only EINTR is retried. A short write is returned as it is, and WriteAll writes the rest.
    do {
        n = write(AFd, AData, ASize);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int SyncFd(int AFd) { return fsync(AFd); }

int CloseFd(int AFd) { return close(AFd); }

}  // namespace

int CurrentProcessId() { return static_cast<int>(getpid()); }

TFilePtr OpenForReading(const fs::path& APath) { return TFilePtr(std::fopen(APath.c_str(), "rb")); }

bool SeekTo(std::FILE* AFile, std::uint64_t AOffset)
{
    return fseeko(AFile, static_cast<off_t>(AOffset), SEEK_SET) == 0;
}

bool SameNameElement(const fs::path& A, const fs::path& B) { return A == B; }

fs::path ServedPath(std::string_view AUtf8Path, std::string_view AListPath)
{
    (void)AUtf8Path;
    std::string relative(AListPath);
    // On POSIX a path is the bytes as given, so only the separators change; the names stay in the
    // list's code page.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return fs::path(relative);
}

namespace {

struct IconvCloser {
    void operator()(void* AHandle) const { iconv_close(static_cast<iconv_t>(AHandle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const std::string& ATo, const std::string& AFrom)
{
    const iconv_t handle = iconv_open(ATo.c_str(), AFrom.c_str());
    // iconv_open reports failure as (iconv_t)-1.
    if (reinterpret_cast<std::intptr_t>(handle) == -1) {
        return nullptr;
    }
    return IconvHandle(handle);
}

// Strict conversion: any character without an exact form fails (iconv
// without //TRANSLIT or //IGNORE stops there with EILSEQ).
std::optional<std::string> Convert(const std::string& ATo, const std::string& AFrom, std::string_view AText)
{
    const IconvHandle handle = OpenIconv(ATo, AFrom);
    if (!handle) {
        return std::nullopt;
    }
    const auto cd = static_cast<iconv_t>(handle.get());
    // The buffer starts at four bytes per input byte plus 16. On E2BIG it doubles, and the offset
    // of what is already written is kept because the resize may move the buffer.
    std::string out(AText.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(AText.data());
    std::size_t inLeft = AText.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        // iconv returns the count of irreversible conversions, so any non-zero count is refused.
        const std::size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        if (done == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG) {
                return std::nullopt;  // EILSEQ or EINVAL: no exact form, or a cut sequence
            }
            const std::size_t used = static_cast<std::size_t>(outPtr - out.data());
            out.resize(out.size() * 2);
            outPtr = out.data() + used;
            outLeft = out.size() - used;
        } else if (done != 0) {
            return std::nullopt;  // an irreversible (approximate) conversion
        }
    }
    // Shift states end here (a no-op for the code pages of Windows).
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(outPtr - out.data()));
    return out;
}

}  // namespace

TCodePage::TCodePage(const std::string& AName) : FName(AName)
{
    // Both directions are opened once, only to test the name, and closed again at once; an empty
    // name is refused before that.
    if (AName.empty() || !OpenIconv(AName, "UTF-8") || !OpenIconv("UTF-8", AName)) {
        throw std::invalid_argument("unknown encoding '" + AName + "' (see iconv --list)");
    }
}

std::optional<std::string> TCodePage::FromUtf8(std::string_view AUtf8) const { return Convert(FName, "UTF-8", AUtf8); }

std::optional<std::string> TCodePage::ToUtf8(std::string_view ABytes) const { return Convert("UTF-8", FName, ABytes); }

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    // std::min(argc, 1) skips the program's name when there is one; with argc 0 the list is empty.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// 0 is returned because RestoreConsole ignores it here.
unsigned SetUtf8Console() { return 0; }

void RestoreConsole(unsigned AOld) { (void)AOld; }

void RequireSigningKeys(const std::string& ACommand) { (void)ACommand; }

void RequireFormEncoder(const std::string& AOption) { (void)AOption; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

#endif

// What follows is the same everywhere, on the primitives above.

namespace {

// Pieces of at most this size: a 32-bit count holds every one.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

}  // namespace

void TFileCloser::operator()(std::FILE* AFile) const
{
    // Files opened for reading only: a failing close loses nothing.
    (void)std::fclose(AFile);
}

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& AOther) noexcept
{
    // The self test keeps a descriptor from being closed and then handed back to itself; the old
    // descriptor is closed before the new one is taken.
    if (this != &AOther) {
        if (IsOpen()) {
            (void)Close();
        }
        FFd = AOther.FFd;
        AOther.FFd = -1;
    }
    return *this;
}

TFileDescriptor::~TFileDescriptor()
{
    // The result of the close is lost here, so callers that need it call Close themselves.
    if (IsOpen()) {
        (void)Close();
    }
}

TFileDescriptor CreateNewFile(const fs::path& APath) { return TFileDescriptor(OpenNew(APath)); }

bool TFileDescriptor::WriteAll(std::string_view AData)
{
    while (!AData.empty()) {
        // A write of 0 bytes is taken as failure so the loop always ends. For example, 3 MiB goes
        // out in at least three pieces of 1 MiB.
        const long n = WriteSome(FFd, AData.data(), std::min(AData.size(), kWritePiece));
        if (n <= 0) {
            return false;
        }
        AData.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool TFileDescriptor::Sync() { return SyncFd(FFd) == 0; }

bool TFileDescriptor::Close()
{
    const int rc = CloseFd(FFd);
    // The descriptor is cleared even when the close fails, so the destructor never closes it a
    // second time.
    FFd = -1;
    return rc == 0;
}
