// The HTTP client that sets up its proxy from "Proxy.ini" in the executable's
// directory when it is constructed:
//
//   [SocksParam]
//   UseSocks=1            ; 0 or missing: direct connections
//   SocksType=2           ; 0 SOCKS 4, 1 SOCKS 4A, 2 SOCKS 5, 3 HTTP proxy (CONNECT)
//   SocksHost=127.0.0.1
//   SocksPort=1080
//   SocksAuth=1           ; user name and password (SOCKS 4: the user id)
//   SocksUsername=...
//   SocksPassword=...
//
// Use it as the TIdHTTP of uHttpClient.h:
//
//   TProxyIdHTTP http;                 // reads Proxy.ini
//   http.OnWorkBegin = ...; http.OnWork = ...; http.OnWorkEnd = ...;
//   http.Request.ContentRangeStart = 0;
//   http.Get(url, sink);               // throws std::runtime_error (ENetError)
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ini.h"
#include "uHttpClient.h"

// The proxy settings. Nothing depends on their layout in memory: they are
// copied field by field, never as bytes.
struct TSocksParam {
    bool UseSocks = false;
    std::uint8_t SocksType = 2;  // 0 SOCKS 4, 1 SOCKS 4A, 2 SOCKS 5, 3 HTTP proxy with CONNECT
    std::string SocksHost;
    std::int32_t SocksPort = 0;
    bool SocksAuth = false;
    std::string SocksUsername;
    std::string SocksPassword;
};

// The process-wide settings that LoadProxyConfig fills.
extern TSocksParam GlobalSocksParam;

// Reads the settings file AFileName from the executable's directory into
// GlobalSocksParam. A missing file or key gives the defaults (no proxy).
void LoadProxyConfig(const std::string& AFileName);

// The settings of an INI file already read, by the rules of LoadProxyConfig.
TSocksParam ReadProxyConfig(const platform::IniFile& AIni);

class TProxyIdHTTP : public TIdHTTP {
public:
    // Runs LoadProxyConfig("Proxy.ini"), then SetSocksParam(&GlobalSocksParam).
    TProxyIdHTTP();
    ~TProxyIdHTTP() override;

    // Copies the settings (host, user name and password trimmed of blanks and
    // control characters) and builds the transport. Ignored for a null
    // pointer or while a GET has its connection open.
    void SetSocksParam(const TSocksParam* AParam);

    bool UseSocks() const { return FProxyParam.UseSocks; }
    std::uint8_t SocksType() const { return FProxyParam.SocksType; }
    // The settings linked to the transport, created on first use.
    TIdSocksInfo& ProxySocks();

    // The transport SetSocksParam built; null when no proxy is used.
    TIdIOHandlerSocket* ProxyHandler() const { return FProxyHandler.get(); }

private:
    std::unique_ptr<TIdIOHandlerSocket> FProxyHandler;
    std::unique_ptr<TIdSocksInfo> FProxySocks;
    TSocksParam FProxyParam;
};
