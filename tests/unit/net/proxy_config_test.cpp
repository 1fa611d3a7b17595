// "Proxy.ini" and the transport it selects: defaults, conversions, trimming,
// and what each proxy kind puts on the wire.
#include <gtest/gtest.h>

#include "HttpProxyIOHandler.h"
#include "ScriptedConnection.h"
#include "platform/files.h"
#include "uProxyTCPClient.h"

namespace {

using namespace std::string_literals;

// Each case parses the text as an ini file and checks all seven values, so a default shows
// wherever a key is missing, empty or unreadable. For example, "$50" and "0x1" are read as
// hexadecimal (80 and 1), and a lower-case section and key names still match. The words "true" and
// "yes" count as unreadable rather than as 1, and a port of 70000 is kept as it is.
TEST(ProxyConfig, ReadsEveryKeyWithItsDefaultAndConversion)
{
    struct TCase {
        const char* Name;
        std::string Ini;
        bool UseSocks;
        int SocksType;
        std::string Host;
        int Port;
        bool Auth;
        std::string User;
        std::string Password;
    };
    // Kind -256 expects 2, not the 0 its low byte would give, so the range test sees the whole
    // number. UseSocks stays false there because it is absent. The user name and password come
    // back only when UseSocks and SocksAuth are both set, while SocksAuth itself is read either
    // way.
    const TCase cases[] = {
        {"no file", "", false, 2, "127.0.0.1", 1080, false, "", ""},
        {"other section only", "[Other]\nUseSocks=1\n", false, 2, "127.0.0.1", 1080, false, "", ""},
        {"all set", "[SocksParam]\nUseSocks=1\nSocksType=0\nSocksHost=10.0.0.2\nSocksPort=1081\nSocksAuth=1\n"
                    "SocksUsername=bob\nSocksPassword=pw\n",
         true, 0, "10.0.0.2", 1081, true, "bob", "pw"},
        {"kind above 3 is socks 5", "[SocksParam]\nUseSocks=1\nSocksType=7\n", true, 2, "127.0.0.1", 1080, false, "", ""},
        {"negative kind is socks 5", "[SocksParam]\nUseSocks=1\nSocksType=-1\n", true, 2, "127.0.0.1", 1080, false, "",
         ""},
        {"negative kind with a zero low byte", "[SocksParam]\nSocksType=-256\n", false, 2, "127.0.0.1", 1080, false, "",
         ""},
        {"kind 3", "[SocksParam]\nUseSocks=1\nSocksType=3\n", true, 3, "127.0.0.1", 1080, false, "", ""},
        {"hexadecimal numbers", "[socksparam]\nusesocks=$1\nsockstype=0x1\nsocksport=$50\n", true, 1, "127.0.0.1", 80,
         false, "", ""},
        {"word true is not a number", "[SocksParam]\nUseSocks=true\nSocksAuth=yes\n", false, 2, "127.0.0.1", 1080, false,
         "", ""},
        {"not a number keeps the default", "[SocksParam]\nSocksType=socks4\nSocksPort=http\n", false, 2, "127.0.0.1",
         1080, false, "", ""},
        {"empty host", "[SocksParam]\nUseSocks=1\nSocksHost=\n", true, 2, "127.0.0.1", 1080, false, "", ""},
        {"host with blanks", "[SocksParam]\nUseSocks=1\nSocksHost=  proxy.test  \n", true, 2, "proxy.test", 1080, false,
         "", ""},
        {"port without range test", "[SocksParam]\nSocksPort=70000\n", false, 2, "127.0.0.1", 70000, false, "", ""},
        {"credentials without a proxy are not read",
         "[SocksParam]\nUseSocks=0\nSocksAuth=1\nSocksUsername=bob\nSocksPassword=pw\n", false, 2, "127.0.0.1", 1080,
         true, "", ""},
        {"credentials without auth are not read", "[SocksParam]\nUseSocks=1\nSocksUsername=bob\nSocksPassword=pw\n",
         true, 2, "127.0.0.1", 1080, false, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSocksParam p = ReadProxyConfig(platform::IniFile::FromText(c.Ini));
        EXPECT_EQ(p.UseSocks, c.UseSocks);
        EXPECT_EQ(p.SocksType, c.SocksType);
        EXPECT_EQ(p.SocksHost, c.Host);
        EXPECT_EQ(p.SocksPort, c.Port);
        EXPECT_EQ(p.SocksAuth, c.Auth);
        EXPECT_EQ(p.SocksUsername, c.User);
        EXPECT_EQ(p.SocksPassword, c.Password);
    }
}

// A handler exists only when UseSocks is set. Kind 3 selects the CONNECT tunnel. A kind of 255
// written straight into the struct skips the file's range test, yet it still gets a handler, with
// svNoSocks as its version.
TEST(ProxyConfig, SettingsSelectTheTransport)
{
    struct TCase {
        const char* Name;
        bool UseSocks;
        std::uint8_t Type;
        bool Auth;
        bool Handler;  // a transport of its own
        bool Tunnel;   // ... the CONNECT one
        TSocksVersion Version;
    };
    const TCase cases[] = {
        {"no proxy", false, 2, true, false, false, svNoSocks},
        {"socks 4", true, 0, false, true, false, svSocks4},
        {"socks 4a", true, 1, false, true, false, svSocks4A},
        {"socks 5", true, 2, true, true, false, svSocks5},
        {"http proxy", true, 3, true, true, true, svNoSocks},
        {"unknown kind given directly", true, 255, false, true, false, svNoSocks},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxyIdHTTP http;
        TSocksParam p;
        p.UseSocks = c.UseSocks;
        p.SocksType = c.Type;
        // The blanks, tab and line end on both sides must all be trimmed, since the checks below
        // compare with the bare "proxy.test", "bob" and "pw".
        p.SocksHost = " \tproxy.test\r\n";
        p.SocksPort = 3128;
        p.SocksAuth = c.Auth;
        p.SocksUsername = "  bob ";
        p.SocksPassword = "\tpw ";
        http.SetSocksParam(&p);
        EXPECT_EQ(http.UseSocks(), c.UseSocks);
        EXPECT_EQ(http.SocksType(), c.Type);
        EXPECT_EQ(http.ProxyHandler() != nullptr, c.Handler);
        // In every case the client's IOHandler is the object ProxyHandler reports, so both are
        // null when there is no proxy.
        EXPECT_EQ(http.IOHandler, http.ProxyHandler());
        EXPECT_EQ(dynamic_cast<THttpProxyIOHandler*>(http.IOHandler) != nullptr, c.Tunnel);
        if (!c.Handler) {
            continue;
        }
        // The handler points at the client's own ProxySocks; a later test relies on changes to it
        // reaching the connect.
        EXPECT_EQ(http.IOHandler->SocksInfo, &http.ProxySocks());
        const TIdSocksInfo& s = http.ProxySocks();
        EXPECT_EQ(s.Version, c.Version);
        EXPECT_EQ(s.Host, "proxy.test");
        EXPECT_EQ(s.Port, 3128);
        // With SocksAuth off, the handler gets no authentication and empty credentials, even
        // though the struct holds a user name and password.
        EXPECT_EQ(s.Authentication, c.Auth ? saUsernamePassword : saNoAuthentication);
        EXPECT_EQ(s.Username, c.Auth ? "bob" : "");
        EXPECT_EQ(s.Password, c.Auth ? "pw" : "");
    }
}

// A null pointer keeps the current handler and kind. A later call with other settings builds a new
// handler: here the CONNECT tunnel turns into a SOCKS5 one, and clearing UseSocks then removes the
// handler altogether.
TEST(ProxyConfig, NullSettingsChangeNothingAndNewSettingsReplaceTheTransport)
{
    TProxyIdHTTP http;
    TSocksParam p;
    p.UseSocks = true;
    p.SocksType = 3;
    p.SocksHost = "proxy.test";
    http.SetSocksParam(&p);
    TIdIOHandlerSocket* const first = http.IOHandler;
    http.SetSocksParam(nullptr);
    EXPECT_EQ(http.IOHandler, first);
    EXPECT_EQ(http.SocksType(), 3);

    p.SocksType = 2;
    http.SetSocksParam(&p);
    EXPECT_EQ(dynamic_cast<THttpProxyIOHandler*>(http.IOHandler), nullptr);
    EXPECT_EQ(http.ProxySocks().Version, svSocks5);

    p.UseSocks = false;
    http.SetSocksParam(&p);
    EXPECT_EQ(http.IOHandler, nullptr);
    EXPECT_FALSE(http.UseSocks());
}

// Each proxy kind over an in-memory proxy: what the client sends first.
TEST(ProxyConfig, EachKindSpeaksItsProtocolToTheProxy)
{
    struct TCase {
        const char* Name;
        std::uint8_t Type;
        bool Auth;
        std::string Reply;
        std::string FirstBytes;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const TCase cases[] = {
        {"socks 4", 0, false, "\x00\x5A\x00\x00\x00\x00\x00\x00"s + ok, "\x04\x01\x1F\x90\x7F\x00\x00\x01\x00"s},
        {"socks 4a", 1, false, "\x00\x5A\x00\x00\x00\x00\x00\x00"s + ok,
         "\x04\x01\x1F\x90\x00\x00\x00\x01\x00localhost\x00"s},
        {"socks 5", 2, false, "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + ok,
         "\x05\x01\x00\x05\x01\x00\x03\x09localhost\x1F\x90"s},
        {"socks 5 with password", 2, true, "\x05\x02\x01\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + ok,
         "\x05\x02\x00\x02\x01\x03" "bob\x02pw\x05\x01\x00\x03\x09localhost\x1F\x90"s},
        // The tunnel sends no credentials even when they are set.
        {"http proxy with auth set", 3, true, "HTTP/1.0 200 Connection established\r\n\r\n" + ok,
         "CONNECT localhost:8080 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxyIdHTTP http;
        TSocksParam p;
        p.UseSocks = true;
        p.SocksType = c.Type;
        p.SocksHost = "proxy.test";
        p.SocksPort = 1080;
        p.SocksAuth = c.Auth;
        p.SocksUsername = "bob";
        p.SocksPassword = "pw";
        http.SetSocksParam(&p);
        auto script = std::make_shared<TScript>();
        script->Incoming = c.Reply;
        // Three-byte deliveries split each reply across several reads, so the handshake has to
        // gather its fields from pieces.
        script->Chunk = 3;
        http.IOHandler->Connector = ScriptedConnector(script);
        http.IOHandler->Resolver = [](const std::string&) { return platform::Ipv4Address{127, 0, 0, 1}; };
        TMemorySink sink;
        http.Get("http://localhost:8080/a.dat", sink);
        EXPECT_EQ(sink.Data, "ok");
        EXPECT_EQ(script->ConnectedHost, "proxy.test");
        EXPECT_EQ(script->ConnectedPort, 1080);
        EXPECT_EQ(script->Sent.substr(0, c.FirstBytes.size()), c.FirstBytes);
        // The GET must start right after the handshake bytes, so nothing else may be sent between
        // the proxy's reply and the request.
        EXPECT_EQ(script->Sent.substr(c.FirstBytes.size(), 24), "GET /a.dat HTTP/1.1\r\nHos");
    }
}

TEST(ProxyConfig, LinkedSettingsReachTheTransportLater)
{
    TProxyIdHTTP http;
    TSocksParam p;
    p.UseSocks = true;
    p.SocksType = 3;
    p.SocksHost = "proxy.test";
    p.SocksPort = 3128;
    http.SetSocksParam(&p);
    // Changing ProxySocks after SetSocksParam must still reach the connect. The empty script makes
    // the proxy close at once, which ends the Get in EHttpProxyError; only the port that was
    // dialled matters here.
    http.ProxySocks().Port = 8888;
    auto script = std::make_shared<TScript>();
    http.IOHandler->Connector = ScriptedConnector(script);
    TMemorySink sink;
    EXPECT_THROW(http.Get("http://files.test/a", sink), EHttpProxyError);
    EXPECT_EQ(script->ConnectedPort, 8888);
}

TEST(ProxyConfig, SettingsAreIgnoredWhileAGetIsUnderWay)
{
    TProxyIdHTTP http;
    TSocksParam direct;
    http.SetSocksParam(&direct);
    // This handler is set directly on the client and talks to a scripted server with no proxy in
    // between.
    TIdIOHandlerSocket handler;
    auto script = std::make_shared<TScript>();
    script->Incoming = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    handler.Connector = ScriptedConnector(script);
    http.IOHandler = &handler;
    TSocksParam proxy;
    proxy.UseSocks = true;
    // Each progress report asks to switch to a proxy in the middle of the Get. Afterwards neither
    // the flag nor the IOHandler has changed, so such a call is dropped rather than kept for
    // later.
    http.OnWork = [&](TWorkMode, std::int64_t) { http.SetSocksParam(&proxy); };
    TMemorySink sink;
    http.Get("http://files.test/a", sink);
    EXPECT_FALSE(http.UseSocks());
    EXPECT_EQ(http.IOHandler, &handler);
}

TEST(ProxyConfig, ConstructorReadsProxyIniBesideTheExecutable)
{
    const std::string dir = platform::ExtractFilePath(platform::ModuleFileName());
    const std::string path = dir + "Proxy.ini";
    // The test stops if a Proxy.ini is already there, because it would overwrite that file and
    // then delete it.
    ASSERT_FALSE(platform::FileExists(path)) << "a Proxy.ini is already beside the test program";
    {
        platform::OutputFile f(path);
        // The CRLF line ends and the blanks around the host must not reach the values that are
        // read.
        const std::string text =
            "[SocksParam]\r\nUseSocks=1\r\nSocksType=1\r\nSocksHost= 10.9.8.7 \r\nSocksPort=1090\r\nSocksAuth=1\r\n"
            "SocksUsername=carol\r\nSocksPassword=pw2\r\n";
        f.Write(text.data(), text.size());
        f.Close();
    }
    // The file is deleted when the scope ends, including when an ASSERT below returns early.
    struct TRemove {
        std::string Path;
        ~TRemove() { platform::DeleteFileAt(Path); }
    } remove{path};

    TProxyIdHTTP http;
    // The constructor stores what it read in GlobalSocksParam as well as in its own handler.
    EXPECT_TRUE(GlobalSocksParam.UseSocks);
    EXPECT_EQ(GlobalSocksParam.SocksUsername, "carol");
    EXPECT_EQ(http.SocksType(), 1);
    ASSERT_NE(http.IOHandler, nullptr);
    EXPECT_EQ(http.ProxySocks().Version, svSocks4A);
    EXPECT_EQ(http.ProxySocks().Host, "10.9.8.7");
    EXPECT_EQ(http.ProxySocks().Port, 1090);
    EXPECT_EQ(http.ProxySocks().Password, "pw2");

    // With the file gone, a new client resets GlobalSocksParam to its defaults instead of keeping
    // the earlier values.
    platform::DeleteFileAt(path);
    TProxyIdHTTP plain;
    EXPECT_FALSE(GlobalSocksParam.UseSocks);
    EXPECT_EQ(plain.IOHandler, nullptr);
}

}  // namespace
