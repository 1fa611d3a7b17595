// The one limit over the whole opening of a connection (the connect, the
// SOCKS or CONNECT handshake), on the client's clock: a proxy that trickles
// its reply a byte at a time, each byte inside the read time-out, is cut
// where the limit ends; a handshake inside it leaves the transfer after it to
// the read time-out and the speed floor. (The TLS handshake: tls_test.cpp.)
#include <gtest/gtest.h>

#include "HttpProxyIOHandler.h"
#include "ScriptedConnection.h"
#include "uHttpClient.h"

namespace {

using namespace std::string_literals;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kSocks4Granted = "\x00\x5A\x00\x00\x00\x00\x00\x00"s;
const std::string kSocks5Granted = "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kSocks5AuthGranted = "\x05\x02"s + "\x01\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kTunnel = "HTTP/1.1 200 Connection established\r\n\r\n";

enum class TProxy { Socks4, Socks4A, Socks5, Socks5Auth, Connect };

// A GET through a scripted proxy whose every delivery takes RecvMs on the
// peer's clock, which is also the client's.
struct TProxiedClient {
    std::shared_ptr<TScript> Script = std::make_shared<TScript>();
    TIdSocksInfo Info;
    std::unique_ptr<TIdIOHandlerSocket> Handler;
    TIdHTTP Http;
    TMemorySink Sink;

    TProxiedClient(TProxy AProxy, const std::string& AIncoming, unsigned ARecvMs)
    {
        Script->Incoming = AIncoming;
        Script->Chunk = 1;
        Script->RecvMs = ARecvMs;
        Info.Host = "proxy.test";
        Info.Port = 1080;
        switch (AProxy) {
        case TProxy::Socks4: Info.Version = svSocks4; break;
        case TProxy::Socks4A: Info.Version = svSocks4A; break;
        case TProxy::Socks5: Info.Version = svSocks5; break;
        case TProxy::Socks5Auth:
            Info.Version = svSocks5;
            Info.Authentication = saUsernamePassword;
            Info.Username = "alice";
            Info.Password = "secret";
            break;
        case TProxy::Connect: Info.Version = svNoSocks; break;
        }
        Handler = AProxy == TProxy::Connect ? std::make_unique<THttpProxyIOHandler>()
                                            : std::make_unique<TIdIOHandlerSocket>();
        Handler->SocksInfo = &Info;
        Handler->Connector = ScriptedConnector(Script);
        Handler->Resolver = [](const std::string&) { return platform::Ipv4Address{10, 1, 2, 3}; };
        Http.IOHandler = Handler.get();
        Http.SpeedClock = [script = Script] { return script->Now; };
    }
};

TEST(Opening, TheWholeHandshakeHasOneLimit)
{
    struct TCase {
        const char* Name;
        TProxy Proxy;
        std::string Reply;     // the proxy's, before the target's response
        unsigned RecvMs;       // each byte's delivery
        unsigned MinSpeedBytes;
        std::string Message;   // empty: the GET succeeds
        std::uint64_t EndsAt;  // the clock at the end
    };
    const std::string limit = "opening a connection to files.test:80 through the proxy proxy.test:1080 took longer than 60 s";
    const TCase cases[] = {
        {"a SOCKS4 reply a byte every 59 s", TProxy::Socks4, kSocks4Granted, 59000, 1024, limit, 60000},
        {"a SOCKS4A reply a byte every 59 s", TProxy::Socks4A, kSocks4Granted, 59000, 1024, limit, 60000},
        {"a SOCKS5 reply a byte every 59 s", TProxy::Socks5, kSocks5Granted, 59000, 1024, limit, 60000},
        {"a SOCKS5 authentication a byte every 25 s", TProxy::Socks5Auth, kSocks5AuthGranted, 25000, 1024, limit,
         60000},
        {"a CONNECT reply a byte every 59 s", TProxy::Connect, kTunnel, 59000, 1024, limit, 60000},
        // 12 bytes in 48 s, then the response's 43 in 172 s more: past the
        // limit, which ends with the opening.
        {"a SOCKS5 handshake inside the limit, then a slow response", TProxy::Socks5, kSocks5Granted, 4000, 0, "",
         (12 + 43) * 4000},
        {"a CONNECT reply inside the limit, then a slow response", TProxy::Connect, kTunnel, 1000, 0, "",
         (kTunnel.size() + 43) * 1000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxiedClient client(c.Proxy, c.Reply + kOk, c.RecvMs);
        client.Http.MinSpeedBytes = c.MinSpeedBytes;
        try {
            client.Http.Get("http://files.test/a.dat", client.Sink);
            EXPECT_EQ(c.Message, "") << "no failure";
            EXPECT_EQ(client.Sink.Data, "hello");
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::TimedOut) << e.what();
            EXPECT_EQ(e.what(), c.Message);
            // Nothing of the target's was asked for.
            EXPECT_EQ(client.Script->Sent.find("GET "), std::string::npos);
        }
        EXPECT_EQ(client.Script->Now, c.EndsAt);
        EXPECT_EQ(client.Handler->Connected(), c.Message.empty());
    }
}

// The handler on its own keeps the same limit, on the clock it is given;
// the limit ends at the first transfer call.
TEST(Opening, TheHandlerTakesItsLimitAndClock)
{
    struct TCase {
        const char* Name;
        unsigned OpenMs;
        std::string Message;
    };
    const TCase cases[] = {
        {"a limit in seconds", 10000,
         "opening a connection to files.test:80 through the proxy proxy.test:1080 took longer than 10 s"},
        {"a limit in tenths", 1500,
         "opening a connection to files.test:80 through the proxy proxy.test:1080 took longer than 1.5 s"},
        {"a limit the handshake keeps", 12 * 1000, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxiedClient client(TProxy::Socks5, kSocks5Granted + "target", 1000);
        TIdIOHandlerSocket& handler = *client.Handler;
        handler.Timeouts.OpenMs = c.OpenMs;
        handler.OpenClock = [script = client.Script] { return script->Now; };
        try {
            handler.Open("files.test", 80);
            EXPECT_EQ(c.Message, "") << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::TimedOut);
            EXPECT_EQ(e.what(), c.Message);
            EXPECT_FALSE(handler.Connected());
            continue;
        }
        // The target's bytes come at the pace of the read time-out alone.
        std::string rest;
        char buf[16];
        for (std::size_t n; (n = handler.Recv(buf, sizeof buf)) > 0;) {
            rest.append(buf, n);
        }
        EXPECT_EQ(rest, "target");
        EXPECT_EQ(client.Script->Now, 18000u);
        EXPECT_EQ(client.Script->ReadTimeoutMs, 60000u);
    }
}

}  // namespace
