#include "uNameCodec.h"

#include <stdexcept>

#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <iconv.h>

#include <cerrno>
#include <memory>
#endif

namespace {

#ifdef _WIN32

// "936", "CP936", "WINDOWS-1252" and the usual names of the code pages that
// Windows uses as ANSI code pages.
unsigned CodePageOf(const std::string& AName)
{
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
    for (const char* prefix : {"WINDOWS-", "CP"}) {
        const std::string p(prefix);
        if (digits.compare(0, p.size(), p) == 0) {
            digits.erase(0, p.size());
            break;
        }
    }
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const unsigned cp = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
    return IsValidCodePage(cp) ? cp : 0;
}

std::optional<std::wstring> WideFrom(unsigned ACodePage, std::string_view AText)
{
    if (AText.empty()) {
        return std::wstring();
    }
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

#else

struct IconvCloser {
    void operator()(void* AHandle) const { iconv_close(static_cast<iconv_t>(AHandle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const std::string& ATo, const std::string& AFrom)
{
    const iconv_t handle = iconv_open(ATo.c_str(), AFrom.c_str());
    if (handle == reinterpret_cast<iconv_t>(-1)) {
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
    std::string out(AText.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(AText.data());
    std::size_t inLeft = AText.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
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

#endif

}  // namespace

TNameCodec::TNameCodec(const std::string& AEncoding) : FName(AEncoding)
{
#ifdef _WIN32
    FCodePage = CodePageOf(AEncoding);
    if (FCodePage == 0) {
        throw std::invalid_argument("unknown encoding '" + AEncoding + "' (give a code page such as GB2312 or CP1252)");
    }
#else
    if (AEncoding.empty() || !OpenIconv(AEncoding, "UTF-8") || !OpenIconv("UTF-8", AEncoding)) {
        throw std::invalid_argument("unknown encoding '" + AEncoding + "' (see iconv --list)");
    }
#endif
}

std::optional<std::string> TNameCodec::Encode(std::string_view AUtf8) const
{
    std::optional<std::string> out;
#ifdef _WIN32
    const std::optional<std::wstring> wide = WideFrom(CP_UTF8, AUtf8);
    if (wide) {
        out = NarrowTo(FCodePage, *wide);
    }
#else
    out = Convert(FName, "UTF-8", AUtf8);
#endif
    // Only a name that comes back unchanged is the same name on the client.
    if (out && Decode(*out) != std::optional<std::string>(std::string(AUtf8))) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> TNameCodec::Decode(std::string_view ABytes) const
{
#ifdef _WIN32
    const std::optional<std::wstring> wide = WideFrom(FCodePage, ABytes);
    if (!wide) {
        return std::nullopt;
    }
    return NarrowTo(CP_UTF8, *wide);
#else
    return Convert("UTF-8", FName, ABytes);
#endif
}
