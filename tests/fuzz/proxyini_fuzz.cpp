// The "Proxy.ini" reader on arbitrary text: ReadProxyConfig over the INI
// reader, then the client's transport chosen from what it read. Checks what
// the settings promise: a known proxy kind, a host, credentials only when
// asked for, values equal to the INI reader's own, a transport exactly when
// a proxy is used.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini.h"
#include "uProxyTCPClient.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const platform::IniFile ini = platform::IniFile::FromText(text);
    const TSocksParam p = ReadProxyConfig(ini);

    Check(p.SocksType <= 3);
    Check(!p.SocksHost.empty() && p.SocksHost.size() <= platform::IniFile::kMaxValueBytes);
    Check(p.UseSocks == ini.ReadBool("SocksParam", "UseSocks", false));
    Check(p.SocksAuth == ini.ReadBool("SocksParam", "SocksAuth", false));
    Check(p.SocksPort == ini.ReadInteger("SocksParam", "SocksPort", 1080));
    const std::int32_t type = ini.ReadInteger("SocksParam", "SocksType", 2);
    Check(p.SocksType == ((type >= 0 && type <= 3) ? type : 2));
    if (!(p.UseSocks && p.SocksAuth)) {
        Check(p.SocksUsername.empty() && p.SocksPassword.empty());
    } else {
        Check(p.SocksUsername == ini.ReadString("SocksParam", "SocksUsername", ""));
        Check(p.SocksPassword == ini.ReadString("SocksParam", "SocksPassword", ""));
    }

    // The transport is built without connecting anywhere.
    static TProxyIdHTTP* http = new TProxyIdHTTP();  // one client: its constructor reads the real Proxy.ini
    http->SetSocksParam(&p);
    Check((http->ProxyHandler() != nullptr) == p.UseSocks);
    Check(http->UseSocks() == p.UseSocks && http->SocksType() == p.SocksType);
    return 0;
}
