// The transport through an HTTP proxy: every connection goes to the proxy
// named by SocksInfo (Host, Port; Version svNoSocks), which is asked with
// CONNECT for a tunnel to the target. After that the HTTP client speaks to
// the target as if it were connected directly.
#pragma once
#include <string>

#include "uIOHandler.h"

// The proxy failed or refused the tunnel. Status() is the reply's status code,
// 0 when the failure came before one was read.
class EHttpProxyError : public ENetError {
public:
    EHttpProxyError(const std::string& AMessage, int AStatus = 0)
        : ENetError(TNetFailure::HttpProxy, AMessage), FStatus(AStatus)
    {
    }
    int Status() const { return FStatus; }

private:
    int FStatus;
};

class THttpProxyIOHandler : public TIdIOHandlerSocket {
public:
    // The longest reply header taken from a proxy before giving up on it.
    static constexpr std::size_t kMaxReplyBytes = 65536;

protected:
    void ConnectClient(const std::string& AHost, int APort) override;
    bool UsesProxy() const override { return SocksInfo != nullptr; }
    // The CONNECT exchange on the connection already open to the proxy.
    void ProxyConnect(const std::string& AHost, int APort);
};
