// The CONNECT tunnel over an in-memory proxy: the request byte for byte, the
// end of the reply by the state table, the reply's status, and a failure at
// each single step.
#include <gtest/gtest.h>

#include "HttpProxyIOHandler.h"
#include "ScriptedConnection.h"

namespace {

using namespace std::string_literals;

const std::string kTarget = "HTTP/1.1 200 OK from the target";

// One proxy exchange. The handler takes its proxy settings from Info, and its connection from a
// script that plays AReply and records what was sent.
struct TSetup {
    std::shared_ptr<TScript> Script = std::make_shared<TScript>();
    TIdSocksInfo Info;
    THttpProxyIOHandler Handler;

    explicit TSetup(const std::string& AReply)
    {
        Info.Host = "proxy.test";
        Info.Port = 3128;
        Info.Version = svNoSocks;
        Info.Authentication = saUsernamePassword;
        Info.Username = "alice";
        Info.Password = "secret";
        Script->Incoming = AReply;
        Handler.SocksInfo = &Info;
        // The connections the handler opens go to this shared script, which keeps ConnectedHost,
        // ConnectedPort, Sent and Ops for the checks.
        Handler.Connector = ScriptedConnector(Script);
    }

    // Reads whatever comes through the tunnel after the proxy's reply, until Recv returns 0, in
    // 64-byte pieces.
    std::string ReadRest()
    {
        std::string out;
        char buf[64];
        for (std::size_t n; (n = Handler.Recv(buf, sizeof buf)) > 0;) {
            out.append(buf, n);
        }
        return out;
    }
};

TEST(Tunnel, AsksTheProxyForTheTargetAndNothingElse)
{
    struct TCase {
        std::string Host;
        int Port;
        std::string Expected;
    };
    const TCase cases[] = {
        {"files.test", 80, "CONNECT files.test:80 HTTP/1.1\r\nHost: files.test:80\r\n\r\n"},
        {"127.0.0.1", 8080, "CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        TSetup s("HTTP/1.1 200 Connection established\r\n\r\n");
        s.Handler.Open(c.Host, c.Port);
        EXPECT_EQ(s.Script->ConnectedHost, "proxy.test");
        EXPECT_EQ(s.Script->ConnectedPort, 3128);
        // The credentials of the settings are not sent: the tunnel has none.
        EXPECT_EQ(s.Script->Sent, c.Expected);
    }
}

TEST(Tunnel, ReplyEndsAtTheFirstEmptyLineWhateverTheLineEnds)
{
    const std::string replies[] = {
        "HTTP/1.1 200 Connection established\r\n\r\n",
        "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy\r\n\r\n",
        "HTTP/1.0 200 OK\n\n",
        "HTTP/1.0 200 OK\r\n\n",
        "HTTP/1.0 200 OK\n\r\n",
        "HTTP/1.1 204 No Content\r\nVia: 1.1 squid\r\n\r\n",
        "HTTP/1.1 200\r\n\r\n",
        // CR CR is no line end: the empty line comes only at the end.
        "HTTP/1.1 200 OK\r\n\r\r\nX-After: 1\r\n\r\n",
        "HTTP/1.1 200 OK\rstill the first line\r\n\r\n",
    };
    for (const std::string& reply : replies) {
        // A few bytes a receive, and the reply with the target's first bytes
        // in one: those reach the client whole either way.
        for (const std::size_t chunk : {std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(PrintableText(reply) + " in pieces of " + std::to_string(chunk));
            TSetup s(reply + kTarget);
            s.Script->Chunk = chunk;
            s.Handler.Open("files.test", 80);
            if (chunk > reply.size()) {
                // The request, and the reply in one receive.
                EXPECT_EQ(s.Script->Ops, 2);
            }
            // Bytes that arrived in the same receive as the reply must not be lost: the handler
            // keeps whatever follows the empty line, and ReadRest gets it back.
            EXPECT_EQ(s.ReadRest(), kTarget);
        }
    }
}

TEST(Tunnel, RefusalsAndBrokenRepliesFail)
{
    struct TCase {
        const char* Name;
        std::string Reply;
        bool Stall;  // the proxy keeps the connection open after its reply
        std::string Message;
        int Status;
    };
    const TCase cases[] = {
        {"squid refusal kept open", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden", true,
         "HTTP proxy refused the tunnel: HTTP/1.1 403 Forbidden", 403},
        {"tinyproxy refusal", "HTTP/1.1 403 Access violation\r\nContent-Type: text/html\r\n\r\n<html>", false,
         "HTTP proxy refused the tunnel: HTTP/1.1 403 Access violation", 403},
        {"credentials wanted", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", true,
         "HTTP proxy refused the tunnel: HTTP/1.0 407 Proxy Authentication Required", 407},
        {"bad gateway", "HTTP/1.1 502 Bad Gateway\n\n", true, "HTTP proxy refused the tunnel: HTTP/1.1 502 Bad Gateway",
         502},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", true, "HTTP proxy reply is not HTTP: \"SSH-2.0-OpenSSH_9.2\"", 0},
        {"garbled status", "HTTP/1.1 2OO OK\r\n\r\n", true, "HTTP proxy reply is not HTTP", 0},
        {"control bytes shown escaped", "HTTP/1.1 500 \x01\xFF\r\n\r\n", true,
         "HTTP proxy refused the tunnel: HTTP/1.1 500 \\x01\\xFF", 500},
        {"closed after the request", "", false, "HTTP proxy recv error", 0},
        {"closed in the status line", "HTTP/1.1 200 Conn", false, "HTTP proxy recv error", 0},
        {"closed before the empty line", "HTTP/1.1 200 OK\r\n", false, "HTTP proxy recv error", 0},
        {"closed after CR LF CR", "HTTP/1.1 200 OK\r\n\r", false, "HTTP proxy recv error", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSetup s(c.Reply);
        s.Script->StallAtEnd = c.Stall;
        try {
            s.Handler.Open("files.test", 80);
            ADD_FAILURE() << "no failure";
        } catch (const EHttpProxyError& e) {
            // The recv error text is compared whole; the others by prefix, since rfind(text, 0) ==
            // 0 is a starts-with test.
            if (c.Message == "HTTP proxy recv error") {
                EXPECT_STREQ(e.what(), "HTTP proxy recv error");
            } else {
                EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
            }
            EXPECT_EQ(e.Status(), c.Status);
        }
        // Every failure must leave the handler disconnected, whatever step it came from.
        EXPECT_FALSE(s.Handler.Connected());
    }
}

TEST(Tunnel, AReplyWithoutEndIsCutOff)
{
    // A status line followed by kMaxReplyBytes bytes with no line end. With StallAtEnd the proxy
    // never closes, so only the size limit can end the wait.
    TSetup s("HTTP/1.1 200 OK\r\n" + std::string(THttpProxyIOHandler::kMaxReplyBytes, 'x'));
    s.Script->Chunk = 4096;
    s.Script->StallAtEnd = true;
    try {
        s.Handler.Open("files.test", 80);
        ADD_FAILURE() << "no failure";
    } catch (const EHttpProxyError& e) {
        EXPECT_NE(std::string(e.what()).find("no end after 65536 bytes"), std::string::npos) << e.what();
    }
}

TEST(Tunnel, SendAndReceiveFailuresHaveTheirFixedTexts)
{
    struct TCase {
        const char* Name;
        int FailAt;
        bool ShortSend;
        bool Timeout;
        TNetFailure Failure;
        const char* Message;
    };
    // Operation 0 is the request, 1 and on the reply's bytes (one a receive).
    const TCase cases[] = {
        {"send fails", 0, false, false, TNetFailure::HttpProxy, "HTTP proxy send error"},
        {"send is short", 0, true, false, TNetFailure::HttpProxy, "HTTP proxy send error"},
        {"first byte fails", 1, false, false, TNetFailure::HttpProxy, "HTTP proxy recv error"},
        {"a later byte fails", 9, false, false, TNetFailure::HttpProxy, "HTTP proxy recv error"},
        {"send times out", 0, false, true, TNetFailure::TimedOut, "scripted time-out"},
        {"a byte times out", 5, false, true, TNetFailure::TimedOut, "scripted time-out"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSetup s("HTTP/1.1 200 Connection established\r\n\r\n");
        s.Script->Chunk = 1;
        s.Script->FailAt = c.FailAt;
        s.Script->ShortSend = c.ShortSend;
        s.Script->FailAsTimeout = c.Timeout;
        try {
            s.Handler.Open("files.test", 80);
            ADD_FAILURE() << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), c.Failure);
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_FALSE(s.Handler.Connected());
    }
}

TEST(Tunnel, AFailureAtAnyStepEndsTheExchangeCleanly)
{
    const std::string reply = "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n";
    bool succeeded = false;
    // With one byte per receive, operation 0 is the send and operations 1 to 27 read the 27-byte
    // reply. So n = 28 is the first run in which the failure lands after the tunnel is up, and the
    // loop stops at that first success.
    for (int n = 0; n < 100 && !succeeded; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        TSetup s(reply + kTarget);
        s.Script->Chunk = 1;  // a step per byte
        s.Script->FailAt = n;
        try {
            s.Handler.Open("files.test", 80);
            succeeded = true;
            EXPECT_EQ(n, static_cast<int>(reply.size()) + 1);
            // Failures are switched off before the tunnel is read, so the target's bytes come
            // through whole.
            s.Script->FailAt = -1;
            EXPECT_EQ(s.ReadRest(), kTarget);
        } catch (const EHttpProxyError& e) {
            EXPECT_STREQ(e.what(), n == 0 ? "HTTP proxy send error" : "HTTP proxy recv error");
            EXPECT_FALSE(s.Handler.Connected());
        }
    }
    EXPECT_TRUE(succeeded);
}

TEST(Tunnel, HostWithALineBreakIsNotSent)
{
    TSetup s("HTTP/1.1 200 OK\r\n\r\n");
    // A host containing CR LF is refused before anything reaches the proxy, so no extra header
    // line can be written into the request.
    EXPECT_THROW(s.Handler.Open("files.test\r\nX-Evil: 1", 80), EHttpProxyError);
    EXPECT_EQ(s.Script->Sent, "");
}

TEST(Tunnel, WithoutProxySettingsNothingIsOpened)
{
    THttpProxyIOHandler handler;
    auto script = std::make_shared<TScript>();
    handler.Connector = ScriptedConnector(script);
    // With no SocksInfo set, Open throws before the Connector is ever called.
    EXPECT_THROW(handler.Open("files.test", 80), EHttpProxyError);
    EXPECT_EQ(script->Connects, 0);
}

}  // namespace
