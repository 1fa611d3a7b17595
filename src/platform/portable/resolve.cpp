#include <climits>
#include <memory>

#include "internal.h"
#include "platform/pump.h"
#include "platform/socket.h"

namespace platform {

std::vector<Ipv4Address> ResolveIpv4(const std::string& host)
{
    unsigned left = UINT_MAX;
    return detail::ResolveWithin(host, left);
}

namespace detail {

std::vector<Ipv4Address> ResolveWithin(const std::string& host, unsigned& leftMs)
{
    if (!CanPump()) {
        const std::uint64_t start = SteadyMs();
        std::vector<Ipv4Address> out = LookupIpv4(host);
        const std::uint64_t spent = SteadyMs() - start;
        leftMs -= spent < leftMs ? static_cast<unsigned>(spent) : leftMs;
        return out;
    }
    // The system's lookup cannot be cut into slices: it runs on a helper
    // thread of its own while this one waits pumping.
    const unsigned limit = leftMs;
    const auto out = std::make_shared<std::vector<Ipv4Address>>();
    if (!RunPumped([out, host] { *out = LookupIpv4(host); }, leftMs)) {
        throw SocketError(SocketError::Kind::TimedOut,
                          "cannot resolve \"" + host + "\": no answer within " + std::to_string(limit) + " ms", 0);
    }
    return *out;
}

}  // namespace detail

}  // namespace platform
