// The transport under the HTTP client: a byte connection to the target,
// opened straight or through a SOCKS 4/4A/5 proxy. THttpProxyIOHandler
// (HttpProxyIOHandler.h) opens it through an HTTP proxy instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/pump.h"
#include "platform/socket.h"
#include "uNetError.h"

struct TTlsOptions;

// How long a TCP connect, the whole opening of a connection (the connect,
// the proxy's handshake and the TLS handshake together), and a wait for the
// peer's next byte may last.
struct TIdTimeouts {
    unsigned ConnectMs = 30000;
    unsigned OpenMs = 60000;
    unsigned ReadMs = 60000;
};

// An open byte connection. The socket one is the product's; tests give
// in-memory ones that deliver a few bytes at a time and fail on demand.
class TIdConnection {
public:
    virtual ~TIdConnection() = default;
    // Sends the bytes and returns how many went (all of them, for a socket).
    // Throws ENetError.
    virtual std::size_t Send(const void* AData, std::size_t ASize) = 0;
    // Receives 1..ASize bytes, or returns 0 when the peer has closed.
    // Throws ENetError (TimedOut when the peer stays silent too long).
    virtual std::size_t Recv(void* AData, std::size_t ASize) = 0;
    // The longest the next Recv calls may wait for a byte, in ms; until it is
    // called, the read time-out the connection was opened with.
    virtual void SetReadTimeout(unsigned AMs) = 0;
};

// One Recv of AConn (a connection or a handler) that waits no longer than
// the read time-out AReadMs nor than ALeftMs (above 0), what a deadline of
// the caller's leaves. A wait cut by the deadline ends in AMissed(), which
// throws the caller's own failure.
template <class TTransport, class TMissed>
std::size_t RecvBefore(TTransport& AConn, void* AData, std::size_t ASize, std::uint64_t ALeftMs, unsigned AReadMs,
                       const TMissed& AMissed)
{
    const bool deadlineFirst = ALeftMs < AReadMs;
    AConn.SetReadTimeout(deadlineFirst ? static_cast<unsigned>(ALeftMs) : AReadMs);
    try {
        return AConn.Recv(AData, ASize);
    } catch (const ENetError& e) {
        if (deadlineFirst && e.Failure() == TNetFailure::TimedOut) {
            AMissed();
        }
        throw;
    }
}

// Opens a connection to host:port. Throws ENetError.
using TIdConnector =
    std::function<std::unique_ptr<TIdConnection>(const std::string& AHost, int APort, const TIdTimeouts& ATimeouts)>;
// A TCP connection through the platform's sockets.
std::unique_ptr<TIdConnection> SocketConnector(const std::string& AHost, int APort, const TIdTimeouts& ATimeouts);

// The IPv4 address that a SOCKS 4 request names. Throws ENetError.
using TIdResolver = std::function<platform::Ipv4Address(const std::string& AHost)>;
platform::Ipv4Address SocketResolver(const std::string& AHost);

enum TSocksVersion : std::uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
enum TSocksAuthentication : std::uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };

// The proxy settings a transport is linked to.
class TIdSocksInfo {
public:
    std::string Host;
    int Port = 1080;
    TSocksVersion Version = svNoSocks;
    TSocksAuthentication Authentication = saNoAuthentication;
    std::string Username;
    std::string Password;  // never written into a message or trace
};

class TIdIOHandlerSocket {
public:
    TIdIOHandlerSocket();
    virtual ~TIdIOHandlerSocket();
    TIdIOHandlerSocket(const TIdIOHandlerSocket&) = delete;
    TIdIOHandlerSocket& operator=(const TIdIOHandlerSocket&) = delete;

    // Linked, not owned: later changes reach the next connection. With none,
    // or with svNoSocks, connections go straight to the target.
    TIdSocksInfo* SocksInfo = nullptr;
    TIdTimeouts Timeouts;
    // The clock of Timeouts.OpenMs: the thread's own work, so that time in a
    // nested modal box does not count.
    platform::MsClock OpenClock = platform::WorkMs;
    TIdConnector Connector;  // SocketConnector unless a test replaces it
    TIdResolver Resolver;    // SocketResolver unless a test replaces it

    // Opens the connection to the target, through the proxy when one is set;
    // an open one is closed first. Throws ENetError; nothing stays open then.
    // The opening (this, and a StartTls after it, up to the first transfer
    // call: Send, Recv or SetReadTimeout) has Timeouts.OpenMs in all on
    // OpenClock: a peer that lets it pass, however many bytes it trickles,
    // ends it with a TimedOut ENetError, "opening a connection to HOST:PORT
    // took longer than N s" ("... to HOST:PORT through the proxy HOST:PORT
    // took ..." with a proxy).
    void Open(const std::string& AHost, int APort);
    void Close();
    bool Connected() const { return FBinding != nullptr; }
    // Expires when the handler ends: a client that kept a connection on it
    // learns from this whether the handler is still there to close it.
    std::weak_ptr<const void> Life() const { return FLife; }

    // Runs TLS for AHost over the open connection (after the proxy's
    // handshake, when there is a proxy): from then on Send and Recv carry
    // plain bytes. Throws ENetError (ETlsError, uTls.h); the connection is
    // closed then.
    void StartTls(const std::string& AHost, int APort);
    // Trusted roots and revocation settings for StartTls.
    TTlsOptions& Tls();

    // The open connection's transfer calls. Throw ENetError.
    std::size_t Send(const void* AData, std::size_t ASize);
    std::size_t Recv(void* AData, std::size_t ASize);
    // The wait of the open connection's next Recv calls (TIdConnection).
    void SetReadTimeout(unsigned AMs);

protected:
    // The connect operation: with a SOCKS version, a connection to the proxy
    // and the negotiation of the target; otherwise straight to the target.
    virtual void ConnectClient(const std::string& AHost, int APort);
    // The plain TCP connection to host:port.
    void OpenBinding(const std::string& AHost, int APort);
    TIdConnection& Binding();
    // Bytes a handshake read past its end: the next receives hand them out
    // before anything more of the connection.
    void PutBack(std::string ABytes);
    // Whether connections go through a proxy of any kind.
    virtual bool UsesProxy() const;

private:
    // The opening's limit, between the TCP connection and all above it.
    class TOpeningLimit;
    void EndOpening();

    std::unique_ptr<TIdConnection> FBinding;
    TOpeningLimit* FOpening = nullptr;  // inside FBinding's chain while the opening runs
    std::uint64_t FOpenStart = 0;
    std::string FOpenTarget;
    std::unique_ptr<TTlsOptions> FTls;
    std::shared_ptr<const int> FLife = std::make_shared<const int>(0);
};
