// The failures of the network transport. Every failure of a transfer (URL,
// connection, time-out, proxy, HTTP) is an ENetError whose message says what
// happened; callers that only report it catch std::runtime_error.
#pragma once
#include <stdexcept>
#include <string>

enum class TNetFailure {
    Url,          // the URL cannot be fetched by this client
    Resolve,      // a host name gave no address
    Connect,      // no connection to the server or proxy
    TimedOut,     // the peer let the time allowed pass without a byte
    Send,         // a send failed
    Recv,         // a receive failed, or the peer closed too early
    Protocol,     // the peer's bytes are not what the protocol allows
    HttpStatus,   // the server answered with a status outside 2xx
    Socks,        // the SOCKS proxy refused or failed the negotiation
    HttpProxy,    // the HTTP proxy failed or refused the tunnel
    Tls,          // the TLS handshake or a TLS record failed, or the certificate is refused
    TooLarge,     // the response body is longer than the client accepts
};

class ENetError : public std::runtime_error {
public:
    ENetError(TNetFailure AFailure, const std::string& AMessage) : std::runtime_error(AMessage), FFailure(AFailure) {}
    TNetFailure Failure() const { return FFailure; }

private:
    TNetFailure FFailure;
};

// A response outside 2xx; the message is the status line as received.
class EHttpStatusError : public ENetError {
public:
    EHttpStatusError(int AStatus, const std::string& AStatusLine)
        : ENetError(TNetFailure::HttpStatus, AStatusLine), FStatus(AStatus)
    {
    }
    int Status() const { return FStatus; }

private:
    int FStatus;
};

// A time limit for a message: "60 s", "1.5 s".
std::string SecondsText(unsigned AMs);

// Bytes of outside text made safe for a message: printable ASCII and GB2312
// kept, every other byte written as \xHH, cut after a sensible length.
std::string PrintableText(const std::string& AText, std::size_t AMax = 120);
