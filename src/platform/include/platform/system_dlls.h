// Where DLLs come from. Windows looks for a DLL in the program's directory
// before the system directory, so a DLL planted beside the program would be
// loaded in place of the system's; the product restricts the search first
// thing and loads the DLLs that Windows does not map itself lazily.
#pragma once

namespace platform {

// Restricts the DLL search of the process to the system directory (and the
// side-by-side assemblies of the manifest). False when the system offers no
// such restriction; natively a no-op that answers true.
bool RestrictDllSearch();

}  // namespace platform
