#include <windows.h>

#include "platform/system_dlls.h"

namespace platform {

bool RestrictDllSearch()
{
    // Windows 8 and later, and Windows 7 with its loader update: looked up,
    // as a static import of it would keep the program from starting without.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel == nullptr ? nullptr
                                       : reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                             GetProcAddress(kernel, "SetDefaultDllDirectories")));
    // The current directory leaves the search in any case.
    SetDllDirectoryW(L"");
    DllSearchCalls calls;
    if (set != nullptr) {
        calls.SetDefaultDllDirectories = [set](std::uint32_t flags) { return set(flags) != FALSE; };
    }
    calls.LoadLibraryAt = [](const std::wstring& path) { return LoadLibraryW(path.c_str()) != nullptr; };
    wchar_t dir[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) {
        calls.SystemDirectory.assign(dir, n);
    }
    return RestrictDllSearchWith(calls);
}

}  // namespace platform
