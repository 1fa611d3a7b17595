#include "platform/system_dlls.h"

namespace platform {

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32.
constexpr std::uint32_t kSearchSystem32 = 0x00000800;

}  // namespace

std::vector<std::string> SystemPathDlls()
{
    return {"bcrypt.dll", "mswsock.dll", "secur32.dll", "crypt32.dll"};
}

std::wstring SystemDllPath(std::wstring_view dir, std::string_view name)
{
    std::wstring path(dir);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
        path += L'\\';
    }
    path.append(name.begin(), name.end());
    return path;
}

bool RestrictDllSearchWith(const DllSearchCalls& calls)
{
    if (calls.SetDefaultDllDirectories && calls.SetDefaultDllDirectories(kSearchSystem32)) {
        return true;
    }
    // Loaded now, by the path, the delay-load stub's later load by name
    // finds the module already there. One that fails is left to that load.
    if (!calls.SystemDirectory.empty()) {
        for (const std::string& dll : SystemPathDlls()) {
            calls.LoadLibraryAt(SystemDllPath(calls.SystemDirectory, dll));
        }
    }
    return false;
}

}  // namespace platform
