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
    return set != nullptr && set(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

}  // namespace platform
