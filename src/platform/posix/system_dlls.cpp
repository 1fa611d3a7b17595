/*
 * Reports success without changing anything on this platform.
 */
#include "platform/system_dlls.h"

namespace platform {

bool RestrictDllSearch() { return true; }

}  // namespace platform
