// The download address parser on arbitrary bytes: a base address and a
// relative path, split at the first NUL. ParseHttpUrl either throws an
// ENetError or gives what a request line and a connection need; a relative
// path joined to a base that names a host never changes its host, port or
// scheme.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uHttpClient.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

bool Parses(const std::string& AURL, THttpUrl& AOut)
{
    try {
        AOut = ParseHttpUrl(AURL);
    } catch (const ENetError&) {
        return false;
    }
    Check(!AOut.Host.empty());
    for (const char c : AOut.Host) {
        Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '/' && c != '?' && c != '@' && c != '[');
    }
    Check(AOut.Port >= 1 && AOut.Port <= 65535);
    Check(!AOut.Target.empty() && AOut.Target[0] == '/');
    // The request line carries no blank, control byte, byte above 0x7F or "\".
    for (const char c : AOut.Target) {
        const auto b = static_cast<unsigned char>(c);
        Check(b > 0x20 && b < 0x7F && c != '\\');
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    const std::string input(reinterpret_cast<const char*>(AData), ASize);
    const std::size_t split = input.find('\0');
    const std::string base = input.substr(0, split);
    const std::string relative = split == std::string::npos ? std::string() : input.substr(split + 1);

    THttpUrl url;
    if (Parses(base, url)) {
        // The scheme decides TLS, whatever its letters' case.
        Check(url.Tls == (base.size() > 5 && (base[4] == 's' || base[4] == 'S')));
        THttpUrl joined;
        Check(Parses(JoinDownloadUrl(base, relative), joined));
        Check(joined.Host == url.Host);
        Check(joined.Port == url.Port);
        Check(joined.Tls == url.Tls);
    }
    return 0;
}
