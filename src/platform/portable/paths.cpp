#include <string>

#include "internal.h"
#include "platform/files.h"

namespace platform {

OsError::OsError(const std::string& what, unsigned long code) : std::runtime_error(what), code_(code) {}

namespace detail {

std::size_t LastDelimiter(std::string_view path, std::string_view delims,
                          const std::function<bool(unsigned char)>& isLeadByte)
{
    // Walk forwards: only a forward walk knows which bytes trail a lead byte.
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (isLeadByte && isLeadByte(c) && i + 1 < path.size()) {
            ++i;
            continue;
        }
        if (delims.find(static_cast<char>(c)) != std::string_view::npos) {
            found = i;
        }
    }
    return found;
}

}  // namespace detail
}  // namespace platform
