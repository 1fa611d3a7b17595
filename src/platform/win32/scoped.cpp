/*
 * Lets the portable scoped owners read and restore the thread's last error code.
 */
#include <windows.h>

#include "platform/scoped.h"

namespace platform::detail {

unsigned long SystemError() noexcept { return GetLastError(); }

void RestoreSystemError(unsigned long code) noexcept { SetLastError(code); }

}  // namespace platform::detail
