/*
 * Reads proxy settings from an ini file into a global and sets up a TProxyIdHTTP's transport from
 * them. ReadProxyConfig falls back to defaults for an out-of-range type or an empty host, and
 * reads credentials only when the proxy and authentication are both on. SetSocksParam drops the
 * old transport and any kept connection, then, with a proxy on, creates an HTTP proxy handler for
 * type 3 or a SOCKS handler otherwise, linked to the client's own TIdSocksInfo.
 */
#include "uProxyTCPClient.h"

#include "HttpProxyIOHandler.h"
#include "platform/files.h"
#include "uShare.h"

TSocksParam GlobalSocksParam;

namespace {

constexpr char kSection[] = "SocksParam";
constexpr char kDefaultHost[] = "127.0.0.1";

}  // namespace

TSocksParam ReadProxyConfig(const platform::IniFile& AIni)
{
    TSocksParam p;
    p.UseSocks = AIni.ReadBool(kSection, "UseSocks", false);
    std::int32_t type = AIni.ReadInteger(kSection, "SocksType", 2);
    // Any value outside 0..3 selects the default, SOCKS 5: a negative one
    // would otherwise turn into an arbitrary kind through its low byte.
    if (type > 3 || type < 0) {
        type = 2;
    }
    p.SocksType = static_cast<std::uint8_t>(type);
    p.SocksUsername.clear();
    p.SocksPassword.clear();
    p.SocksHost = AIni.ReadString(kSection, "SocksHost", kDefaultHost);
    if (p.SocksHost.empty()) {
        p.SocksHost = kDefaultHost;
    }
    p.SocksPort = AIni.ReadInteger(kSection, "SocksPort", 1080);
    p.SocksAuth = AIni.ReadBool(kSection, "SocksAuth", false);
    if (p.UseSocks && p.SocksAuth) {
        p.SocksUsername = AIni.ReadString(kSection, "SocksUsername", "");
        p.SocksPassword = AIni.ReadString(kSection, "SocksPassword", "");
    }
    return p;
}

void LoadProxyConfig(const std::string& AFileName)
{
    // The file is looked for in the running module's folder.
    const platform::IniFile ini(platform::ExtractFilePath(platform::ModuleFileName()) + AFileName);
    GlobalSocksParam = ReadProxyConfig(ini);
}

TProxyIdHTTP::TProxyIdHTTP()
{
    // Every construction reloads the file into GlobalSocksParam before copying from it.
    LoadProxyConfig("Proxy.ini");
    SetSocksParam(&GlobalSocksParam);
}

TProxyIdHTTP::~TProxyIdHTTP()
{
    // The base destructor runs only after this class's members, FProxyHandler among them, are
    // gone, so the kept connection is closed here and IOHandler cleared beforehand.
    Disconnect();
    IOHandler = nullptr;
}

TIdSocksInfo& TProxyIdHTTP::ProxySocks()
{
    if (FProxySocks == nullptr) {
        FProxySocks = std::make_unique<TIdSocksInfo>();
    }
    return *FProxySocks;
}

void TProxyIdHTTP::SetSocksParam(const TSocksParam* AParam)
{
    // Ignored while a GET has its connection open.
    if (AParam == nullptr || Connected()) {
        return;
    }
    // A connection kept through the old transport goes with it.
    Disconnect();
    IOHandler = nullptr;
    FProxyHandler.reset();

    FProxyParam.UseSocks = AParam->UseSocks;
    FProxyParam.SocksType = AParam->SocksType;
    FProxyParam.SocksPort = AParam->SocksPort;
    FProxyParam.SocksAuth = AParam->SocksAuth;
    FProxyParam.SocksHost = TrimControl(AParam->SocksHost);
    FProxyParam.SocksUsername = TrimControl(AParam->SocksUsername);
    FProxyParam.SocksPassword = TrimControl(AParam->SocksPassword);
    if (!FProxyParam.UseSocks) {
        // IOHandler stays null, so the client uses its own direct handler.
        return;
    }

    if (FProxyParam.SocksType == 3) {
        FProxyHandler = std::make_unique<THttpProxyIOHandler>();
    } else {
        FProxyHandler = std::make_unique<TIdIOHandlerSocket>();
    }
    IOHandler = FProxyHandler.get();
    TIdSocksInfo& socks = ProxySocks();
    FProxyHandler->SocksInfo = &socks;
    socks.Host = FProxyParam.SocksHost;
    socks.Port = FProxyParam.SocksPort;
    socks.Authentication = saNoAuthentication;
    switch (FProxyParam.SocksType) {
    // Types 0..2 map to SOCKS 4, 4A and 5.
    case 0: socks.Version = svSocks4; break;
    case 1: socks.Version = svSocks4A; break;
    case 2: socks.Version = svSocks5; break;
    default: socks.Version = svNoSocks; break;  // 3: the tunnel handler speaks to the proxy itself
    }
    if (FProxyParam.SocksAuth) {
        socks.Authentication = saUsernamePassword;
        socks.Username = FProxyParam.SocksUsername;
        socks.Password = FProxyParam.SocksPassword;
    }
}
