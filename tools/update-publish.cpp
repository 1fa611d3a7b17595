// update-publish: the publisher's tool (see uPublishCli.cpp for its usage).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "uPublishCli.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

namespace {

std::string Utf8FromWide(const wchar_t* AText)
{
    const int len = WideCharToMultiByte(CP_UTF8, 0, AText, -1, nullptr, 0, nullptr, nullptr);
    if (len <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, AText, -1, out.data(), len, nullptr, nullptr);
    out.pop_back();
    return out;
}

// The tool speaks UTF-8 inside; the console shows it as such while it runs.
class TConsoleUtf8 {
public:
    TConsoleUtf8() : FOld(GetConsoleOutputCP()) { SetConsoleOutputCP(CP_UTF8); }
    ~TConsoleUtf8() { SetConsoleOutputCP(FOld); }
    TConsoleUtf8(const TConsoleUtf8&) = delete;
    TConsoleUtf8& operator=(const TConsoleUtf8&) = delete;

private:
    UINT FOld;
};

}  // namespace
#endif

int main(int argc, char** argv)
{
    std::vector<std::string> args;
#ifdef _WIN32
    // The wide command line: file names of any language, not only those of
    // the ANSI code page.
    (void)argv;
    int count = 0;
    struct LocalFreer {
        void operator()(wchar_t** p) const { LocalFree(p); }
    };
    const std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    for (int i = 1; wide && i < count; ++i) {
        args.push_back(Utf8FromWide(wide.get()[i]));
    }
    const TConsoleUtf8 console;
#else
    args.assign(argv + 1, argv + argc);
#endif
    (void)argc;
    const int code = RunPublishCli(args, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
