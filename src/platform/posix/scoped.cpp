/*
 * Reads errno as an unsigned long code and writes such a code back into errno.
 */
#include <cerrno>

#include "platform/scoped.h"

namespace platform::detail {

unsigned long SystemError() noexcept { return static_cast<unsigned long>(errno); }

void RestoreSystemError(unsigned long code) noexcept { errno = static_cast<int>(code); }

}  // namespace platform::detail
