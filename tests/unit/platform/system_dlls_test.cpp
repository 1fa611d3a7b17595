// Where the DLLs come from when the search cannot be restricted: the
// fallback's loads with stand-ins for the system calls in both builds, and
// under Wine the real loads from the system directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/system_dlls.h"

namespace platform {
namespace {

// Drives RestrictDllSearchWith through DllSearchCalls stubs. When SetDefaultDllDirectories exists,
// it is called exactly once with 0x800. Success returns true with no loads. Refusal, or a missing
// call, returns false and loads the four DLLs from the system directory. A trailing separator
// yields the same paths, and an empty directory yields no loads.
TEST(RestrictDllSearch, WithoutTheRestrictionTheDelayLoadedDllsButComctl32LoadFromTheSystemDirectory)
{
    const std::vector<std::wstring> fromSystem = {
        L"C:\\Windows\\system32\\bcrypt.dll", L"C:\\Windows\\system32\\mswsock.dll",
        L"C:\\Windows\\system32\\secur32.dll", L"C:\\Windows\\system32\\crypt32.dll"};
    const struct {
        const char* name;
        bool hasCall;  // SetDefaultDllDirectories exists
        bool succeeds;
        std::wstring dir;
        bool result;
        std::vector<std::wstring> loads;
    } cases[] = {
        {"restricted", true, true, L"C:\\Windows\\system32", true, {}},
        {"refused", true, false, L"C:\\Windows\\system32", false, fromSystem},
        {"missing (Windows 7 without its update)", false, false, L"C:\\Windows\\system32", false, fromSystem},
        {"a directory ending in a separator", false, false, L"C:\\Windows\\system32\\", false, fromSystem},
        {"no system directory", false, false, L"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> flags;
        std::vector<std::wstring> loads;
        DllSearchCalls calls;
        if (c.hasCall) {
            // The lambdas capture the loop's locals by reference, so they must only be called
            // inside RestrictDllSearchWith during this iteration.
            calls.SetDefaultDllDirectories = [&](std::uint32_t f) {
                flags.push_back(f);
                return c.succeeds;
            };
        }
        calls.LoadLibraryAt = [&](const std::wstring& path) {
            loads.push_back(path);
            // The loader stub always reports success and only records the path.
            return true;
        };
        calls.SystemDirectory = c.dir;
        EXPECT_EQ(RestrictDllSearchWith(calls), c.result);
        EXPECT_EQ(flags, c.hasCall ? std::vector<std::uint32_t>{0x800} : std::vector<std::uint32_t>{});
        EXPECT_EQ(loads, c.loads);
    }
}

TEST(RestrictDllSearch, Comctl32KeepsTheManifestsVersion)
{
    for (const std::string& dll : SystemPathDlls()) {
        EXPECT_NE(dll, "comctl32.dll");
    }
    // Four entries, the same count as fromSystem above.
    EXPECT_EQ(SystemPathDlls().size(), 4u);
}

#ifdef _WIN32
// The fallback with the system's own loader: each DLL is then the system
// directory's.
TEST(RestrictDllSearch, TheFallbacksLoadsAreTheSystemDirectorysDlls)
{
    // GetSystemDirectoryW returns 0 on failure, which the ASSERT catches.
    wchar_t dir[MAX_PATH + 1] = {};
    ASSERT_GT(GetSystemDirectoryW(dir, MAX_PATH + 1), 0u);
    DllSearchCalls calls;
    calls.LoadLibraryAt = [](const std::wstring& path) { return LoadLibraryW(path.c_str()) != nullptr; };
    calls.SystemDirectory = dir;
    // With no SetDefaultDllDirectories stub the fallback always runs and returns false. The real
    // loader then maps each DLL.
    EXPECT_FALSE(RestrictDllSearchWith(calls));
    for (const std::string& dll : SystemPathDlls()) {
        SCOPED_TRACE(dll);
        const HMODULE module = GetModuleHandleA(dll.c_str());
        ASSERT_NE(module, nullptr);
        wchar_t path[MAX_PATH + 1] = {};
        ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH + 1), 0u);
        // The final TRUE makes the comparison ignore case. The module already loaded under each
        // name must be the file at SystemDllPath(dir, dll).
        EXPECT_EQ(CompareStringOrdinal(path, -1, SystemDllPath(dir, dll).c_str(), -1, TRUE), CSTR_EQUAL);
    }
}
#endif

}  // namespace
}  // namespace platform
