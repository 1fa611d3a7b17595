// Where DLLs come from. Windows looks for a DLL in the program's directory
// before the system directory, so a DLL planted beside the program would be
// loaded in place of the system's; the product restricts the search first
// thing and loads the DLLs that Windows does not map itself lazily.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Restricts the DLL search of the process to the system directory (and the
// side-by-side assemblies of the manifest). Where the system offers no such
// restriction (Windows 7 without its loader update) or refuses it, the
// delay-loaded DLLs of SystemPathDlls are loaded at once from the system
// directory by their full paths, so that their first use finds them loaded;
// the answer is then false. Natively a no-op that answers true.
bool RestrictDllSearch();

// The delay-loaded DLLs (cmake's update_delay_import list) but comctl32: its
// version 6 comes from the side-by-side assembly that the manifest names,
// and the system directory's copy is version 5.
std::vector<std::string> SystemPathDlls();

// name in the system directory dir, with one separator between.
std::wstring SystemDllPath(std::wstring_view dir, std::string_view name);

// RestrictDllSearch with its system calls given (tests, in both builds).
struct DllSearchCalls {
    // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); empty when the
    // system has none.
    std::function<bool(std::uint32_t flags)> SetDefaultDllDirectories;
    // Loads a DLL by its full path.
    std::function<bool(const std::wstring& path)> LoadLibraryAt;
    std::wstring SystemDirectory;
};
bool RestrictDllSearchWith(const DllSearchCalls& calls);

}  // namespace platform
