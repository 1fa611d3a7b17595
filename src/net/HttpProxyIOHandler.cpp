#include "HttpProxyIOHandler.h"

#include <exception>

namespace {

// End of the proxy's reply: the first empty line. One row per state, one
// column per byte class; state 4 is the end.
//   0 inside a line, 1 after CR, 2 after a line end, 3 after a line end and CR
constexpr int kCR = 0;
constexpr int kLF = 1;
constexpr int kOther = 2;
constexpr int kDone = 4;
constexpr int kNextState[4][3] = {
    {1, 2, 0},
    {0, 2, 0},
    {3, 4, 0},
    {0, 4, 0},
};

int ByteClass(char AByte)
{
    return AByte == '\r' ? kCR : AByte == '\n' ? kLF : kOther;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The status code of "HTTP/d.d nnn[ reason]", -1 for anything else.
int StatusOf(const std::string& ALine)
{
    if (ALine.size() < 12 || ALine.compare(0, 5, "HTTP/") != 0 || !IsDigit(ALine[5]) || ALine[6] != '.' ||
        !IsDigit(ALine[7]) || ALine[8] != ' ' || !IsDigit(ALine[9]) || !IsDigit(ALine[10]) || !IsDigit(ALine[11]) ||
        (ALine.size() > 12 && ALine[12] != ' ')) {
        return -1;
    }
    return (ALine[9] - '0') * 100 + (ALine[10] - '0') * 10 + (ALine[11] - '0');
}

}  // namespace

void THttpProxyIOHandler::ConnectClient(const std::string& AHost, int APort)
{
    if (SocksInfo == nullptr) {
        throw EHttpProxyError("no HTTP proxy is set for the tunnel");
    }
    // SocksInfo's version is svNoSocks here: the inherited connect only opens
    // the TCP connection, to the proxy.
    TIdIOHandlerSocket::ConnectClient(SocksInfo->Host, SocksInfo->Port);
    ProxyConnect(AHost, APort);
}

void THttpProxyIOHandler::ProxyConnect(const std::string& AHost, int APort)
{
    // The host goes into the request line and a header: a blank or a line
    // break in it would change what is asked of the proxy.
    for (const char c : AHost) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            throw EHttpProxyError("invalid target host for the tunnel: \"" + PrintableText(AHost) + "\"");
        }
    }
    const std::string target = AHost + ":" + std::to_string(APort);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";

    std::size_t sent = 0;
    try {
        sent = Binding().Send(request.data(), request.size());
    } catch (const ENetError& e) {
        if (e.Failure() == TNetFailure::TimedOut) {
            throw;
        }
        std::throw_with_nested(EHttpProxyError("HTTP proxy send error"));
    }
    if (sent != request.size()) {
        throw EHttpProxyError("HTTP proxy send error");
    }

    // Read in pieces (under Wine every receive is a round trip to its
    // server, and a reply is some 40 bytes); whatever came after the empty
    // line is the target's and is put back for the client.
    int state = 0;
    std::string reply;
    char buffer[512];
    while (state != kDone) {
        std::size_t n = 0;
        try {
            n = Binding().Recv(buffer, sizeof buffer);
        } catch (const ENetError& e) {
            if (e.Failure() == TNetFailure::TimedOut) {
                throw;
            }
            std::throw_with_nested(EHttpProxyError("HTTP proxy recv error"));
        }
        if (n == 0) {
            throw EHttpProxyError("HTTP proxy recv error");
        }
        std::size_t used = 0;
        while (used < n && state != kDone) {
            state = kNextState[state][ByteClass(buffer[used++])];
        }
        reply.append(buffer, used);
        if (reply.size() > kMaxReplyBytes) {
            throw EHttpProxyError("HTTP proxy reply has no end after " + std::to_string(kMaxReplyBytes) + " bytes");
        }
        if (used < n) {
            PutBack(std::string(buffer + used, n - used));
        }
    }
    const std::string statusLine = reply.substr(0, reply.find_first_of("\r\n"));

    // Only a 2xx reply opens the tunnel; anything else (a refusal such as 403,
    // 407 or 502 with its error page) must not reach the HTTP client as the
    // target's reply.
    const int status = StatusOf(statusLine);
    if (status < 0) {
        throw EHttpProxyError("HTTP proxy reply is not HTTP: \"" + PrintableText(statusLine) + "\"");
    }
    if (status < 200 || status > 299) {
        throw EHttpProxyError("HTTP proxy refused the tunnel: " + PrintableText(statusLine), status);
    }
}
