// The client's TLS layer against an in-memory OpenSSL server, with the
// certificates of tests/support/tls-certs.sh made for this run: whole bodies
// through records cut at every size, the refusal of each kind of bad
// certificate with its own reason, an old protocol, a server that asks for a
// new handshake, and the handler's hook over an already open connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "TlsPeer.h"
#include "uHttpClient.h"
#include "uTls.h"

namespace {

class TlsEnvironment : public ::testing::Environment {
public:
    // Creates a fresh directory from the template (mkdtemp replaces the XXXXXX in place and
    // returns null on failure). It then runs the script named by UPDATE_TLS_CERTS_SCRIPT with that
    // directory as its only argument. A nonzero exit stops the setup and prints the command. Every
    // path from Cert and Key points into this directory, so nothing below works until this has
    // run.
    void SetUp() override
    {
        char name[] = "/tmp/update-tls-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        Dir = name;
        const std::string command = std::string("sh '") + UPDATE_TLS_CERTS_SCRIPT + "' '" + Dir + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Removes the directory together with every certificate and key the script wrote into it.
    void TearDown() override { std::filesystem::remove_all(Dir); }

    // Shared by the free functions Cert and Key; it stays empty until SetUp has run.
    static inline std::string Dir;
};

// Registering during static initialization makes gtest call SetUp before the first test and
// TearDown after the last; the returned pointer itself is never read.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// Cert("ca") gives Dir + "/ca.pem" and Key gives the same with ".key", so any name passed to
// PeerFor must have both files made by the script.
std::string Cert(const std::string& AName)
{
    return TlsEnvironment::Dir + "/" + AName + ".pem";
}

std::string Key(const std::string& AName)
{
    return TlsEnvironment::Dir + "/" + AName + ".key";
}

std::string RandomBody(std::size_t ASize)
{
    // The seed is fixed at 7, so two calls with the same size return the same bytes, and a body
    // can be rebuilt or copied and still compare equal.
    std::mt19937 random(7);
    std::string out(ASize, '\0');
    for (char& c : out) {
        // Each 32-bit draw is cut down to a char, so the body holds every byte value, zero
        // included, and nothing in the transport can rely on text.
        c = static_cast<char>(random());
    }
    return out;
}

const std::string kRequest = "GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct TRun {
    // Shared with the peer, which records in it what it saw, such as the Request it read and the
    // ServerName of the hello.
    std::shared_ptr<TTlsPeerState> State = std::make_shared<TTlsPeerState>();
    std::string Received;
};

// Connects, sends the request and reads until the server closes.
TRun Fetch(const TTlsPeerSetup& ASetup, const std::string& AHost)
{
    TRun run;
    TTlsOptions options;
    // Only the CA the script made is trusted, so the "untrusted" certificate fails while
    // "localhost" passes.
    options.CaFile = Cert("ca");
    // A bad certificate is thrown from TlsConnect itself, which TrustsOnlyTheRootsItIsGiven relies
    // on; the refusal cases catch it out of Fetch.
    auto conn = TlsConnect(std::make_unique<TTlsPeer>(ASetup, run.State), AHost, 443, options);
    EXPECT_EQ(conn->Send(kRequest.data(), kRequest.size()), kRequest.size());
    char buf[5000];
    // Recv returning 0 is the server's end. The 5000-byte buffer is far smaller than the
    // 70000-byte body, so the loop needs many reads.
    for (std::size_t n; (n = conn->Recv(buf, sizeof buf)) > 0;) {
        run.Received.append(buf, n);
    }
    return run;
}

// The default chunk of 1 << 20 (1048576) exceeds the 70000-byte body, so the peer hands everything
// over at once; smaller values cut its output into pieces of that size.
TTlsPeerSetup PeerFor(const std::string& ACert, std::size_t AChunk = 1 << 20)
{
    TTlsPeerSetup s;
    s.CertFile = Cert(ACert);
    s.KeyFile = Key(ACert);
    // 70000 bytes fill more than four full 16384-byte TLS records (4 × 16384 = 65536), so every
    // run crosses at least five record boundaries.
    s.Body = RandomBody(70000);
    s.Chunk = AChunk;
    return s;
}

TEST(Tls, CarriesTheBodyWhateverTheRecordsAreCutInto)
{
    struct TCase {
        const char* Name;
        std::size_t Chunk;
        int MaxVersion;
        const char* Host;
    };
    const TCase cases[] = {
        {"one byte per read: every record incomplete many times", 1, 0, "localhost"},
        {"seven bytes per read", 7, 0, "localhost"},
        {"everything in one read: extra records after each", 1 << 20, 0, "localhost"},
        {"TLS 1.2, bytes in odd pieces", 1000, TLS1_2_VERSION, "localhost"},
        {"TLS 1.2, everything at once", 1 << 20, TLS1_2_VERSION, "localhost"},
        {"an address checked against the certificate's addresses", 1 << 20, 0, "127.0.0.1"},
    };
    for (const TCase& c : cases) {
        // SCOPED_TRACE tags each failure with the case name, since all cases share one test.
        SCOPED_TRACE(c.Name);
        TTlsPeerSetup setup = PeerFor("localhost", c.Chunk);
        setup.MaxVersion = c.MaxVersion;
        const TRun run = Fetch(setup, c.Host);
        EXPECT_EQ(run.State->Request, kRequest);
        // Compared with == inside EXPECT_TRUE so that a mismatch prints only the two sizes, not
        // 70000 random bytes.
        EXPECT_TRUE(run.Received == setup.Body) << run.Received.size() << " bytes of " << setup.Body.size();
        // A name goes out as SNI, an address does not.
        EXPECT_EQ(run.State->ServerName, c.Host == std::string("localhost") ? "localhost" : "");
    }
}

TEST(Tls, RefusesEachFaultWithItsOwnReasonAndTheServer)
{
    struct TCase {
        const char* Name;
        TTlsPeerSetup Setup;
        TTlsFailure Failure;
        const char* Text;
    };
    TTlsPeerSetup oldProtocol = PeerFor("localhost");
    // With both bounds at TLS 1.1, the client can only fail with the general Handshake reason, not
    // with a certificate reason.
    oldProtocol.MinVersion = TLS1_1_VERSION;
    oldProtocol.MaxVersion = TLS1_1_VERSION;
    TTlsPeerSetup renegotiate = PeerFor("localhost", 500);
    // Capped at TLS 1.2 because TLS 1.3 has no renegotiation. The 500-byte chunk spreads the body
    // out, so the request for a new handshake arrives while data is still flowing.
    renegotiate.MaxVersion = TLS1_2_VERSION;
    renegotiate.Renegotiate = true;
    TTlsPeerSetup hangUp = PeerFor("localhost");
    hangUp.CloseAfterHello = true;
    const TCase cases[] = {
        {"a CA nobody trusts", PeerFor("untrusted"), TTlsFailure::Untrusted,
         "the certificate of localhost:443 is not trusted"},
        {"a certificate for another name", PeerFor("other-name"), TTlsFailure::WrongName,
         "the certificate of localhost:443 is for another name"},
        {"an expired certificate", PeerFor("expired"), TTlsFailure::Expired,
         "the certificate of localhost:443 has expired"},
        {"only TLS 1.1", oldProtocol, TTlsFailure::Handshake, "the TLS handshake with localhost:443 failed"},
        {"a server that hangs up on the hello", hangUp, TTlsFailure::Handshake,
         "the TLS handshake with localhost:443 failed (the server closed the connection)"},
        {"a new handshake asked for in the middle", renegotiate, TTlsFailure::Renegotiation,
         "localhost:443 asked for a new TLS handshake"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            Fetch(c.Setup, "localhost");
            // Reached only if Fetch returned, meaning the fault was not detected.
            ADD_FAILURE() << "no failure";
        } catch (const ETlsError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Tls);
            // Cast to int so gtest can print both values on a mismatch without an operator<< for
            // the enum.
            EXPECT_EQ(static_cast<int>(e.TlsFailure()), static_cast<int>(c.Failure)) << e.what();
            // Searched with find, not compared whole, so the message may carry more text around
            // the expected phrase.
            EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
        }
    }
}

TEST(Tls, TrustsOnlyTheRootsItIsGiven)
{
    // The same good certificate, with the system's roots instead of the
    // tests' CA: nobody else trusts that CA.
    TTlsOptions options;
    auto state = std::make_shared<TTlsPeerState>();
    try {
        // The returned connection is discarded; only the exception matters here.
        TlsConnect(std::make_unique<TTlsPeer>(PeerFor("localhost"), state), "localhost", 443, options);
        ADD_FAILURE() << "no failure";
    } catch (const ETlsError& e) {
        EXPECT_EQ(static_cast<int>(e.TlsFailure()), static_cast<int>(TTlsFailure::Untrusted)) << e.what();
    }
}

TEST(Tls, TheHandlerRunsItOverTheOpenConnectionAndClosesOnFailure)
{
    struct TCase {
        const char* CertName;
        bool Succeeds;
    };
    const TCase cases[] = {{"localhost", true}, {"other-name", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.CertName);
        const TTlsPeerSetup setup = PeerFor(c.CertName, 333);
        auto state = std::make_shared<TTlsPeerState>();
        // The handler starts plain; the Connector below replaces its socket with the in-memory
        // peer and records where Open asked it to go.
        TIdIOHandlerSocket handler;
        std::string connectedTo;
        handler.Connector = [&](const std::string& AHost, int APort, const TIdTimeouts&) {
            connectedTo = AHost + ":" + std::to_string(APort);
            return std::unique_ptr<TIdConnection>(std::make_unique<TTlsPeer>(setup, state));
        };
        handler.Tls().CaFile = Cert("ca");
        // Opens the plain connection only. StartTls below runs the handshake over that same
        // connection, which is what the test name refers to.
        handler.Open("localhost", 8443);
        EXPECT_EQ(connectedTo, "localhost:8443");
        if (!c.Succeeds) {
            // A name mismatch must throw and also leave the handler disconnected, not half open
            // over plain text.
            EXPECT_THROW(handler.StartTls("localhost", 8443), ETlsError);
            EXPECT_FALSE(handler.Connected());
            continue;
        }
        handler.StartTls("localhost", 8443);
        handler.Send(kRequest.data(), kRequest.size());
        std::string received;
        char buf[4096];
        // Read until Recv returns 0; the peer's 333-byte chunks mean many reads reach the loop.
        for (std::size_t n; (n = handler.Recv(buf, sizeof buf)) > 0;) {
            received.append(buf, n);
        }
        EXPECT_EQ(state->Request, kRequest);
        EXPECT_TRUE(received == setup.Body);
    }
}

TEST(Tls, TheHttpClientSpeaksTlsForHttpsOnly)
{
    struct TCase {
        std::string Url;
        std::string Expected;  // the request the server read
        int Port;
    };
    // The headers the client adds after Host, exactly as the peer must read them.
    const std::string tail = "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
    const TCase cases[] = {
        {"https://localhost/dir/a.dat", "GET /dir/a.dat HTTP/1.1\r\nHost: localhost\r\n" + tail, 443},
        {"https://localhost:443/a", "GET /a HTTP/1.1\r\nHost: localhost\r\n" + tail, 443},
        {"HTTPS://localhost:8443/a", "GET /a HTTP/1.1\r\nHost: localhost:8443\r\n" + tail, 8443},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        TTlsPeerSetup setup = PeerFor("localhost", 100);
        const std::string body = setup.Body;
        // Turns the random body into a full HTTP response with Content-Length 70000, so the client
        // can tell where it ends over TLS.
        setup.Body = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto state = std::make_shared<TTlsPeerState>();
        TIdIOHandlerSocket handler;
        int port = 0;
        handler.Connector = [&](const std::string&, int APort, const TIdTimeouts&) {
            port = APort;
            return std::unique_ptr<TIdConnection>(std::make_unique<TTlsPeer>(setup, state));
        };
        handler.Tls().CaFile = Cert("ca");
        TIdHTTP http;
        http.IOHandler = &handler;
        TMemorySink sink;
        http.Get(c.Url, sink);
        // The port the Connector received, taken from the URL or the https default.
        EXPECT_EQ(port, c.Port);
        EXPECT_EQ(state->Request, c.Expected);
        EXPECT_TRUE(sink.Data == body) << sink.Data.size();
        // Kept, TLS session and all, for the next GET.
        EXPECT_TRUE(handler.Connected());
        http.Disconnect();
        // Disconnect through the client must close the handler it was given.
        EXPECT_FALSE(handler.Connected());
    }
    // The same server for http:// gets the plain request, which is no TLS
    // hello: the handshake never starts, and the client sees no HTTP.
    const TTlsPeerSetup setup = PeerFor("localhost");
    auto state = std::make_shared<TTlsPeerState>();
    TIdIOHandlerSocket handler;
    handler.Connector = [&](const std::string&, int, const TIdTimeouts&) {
        return std::unique_ptr<TIdConnection>(std::make_unique<TTlsPeer>(setup, state));
    };
    TIdHTTP http;
    http.IOHandler = &handler;
    TMemorySink sink;
    // The peer receives a plain GET instead of a TLS hello, so nothing it sends back is HTTP, and
    // the client fails with a network error.
    EXPECT_THROW(http.Get("http://localhost:8443/a", sink), ENetError);
    // The peer records a Request only once a handshake has succeeded, so it stays empty here.
    EXPECT_EQ(state->Request, "");
}

// A GET of AUrl from a test server that answers with AResponse, on the
// server's clock.
struct THttpsRun {
    std::shared_ptr<TTlsPeerState> State = std::make_shared<TTlsPeerState>();
    TIdIOHandlerSocket Handler;
    TIdHTTP Http;
    TMemorySink Sink;
    bool Begun = false;

    THttpsRun(TTlsPeerSetup ASetup, const std::string& AResponse)
    {
        ASetup.Body = AResponse;
        // The lambda captures this and Http keeps a pointer to Handler, so a THttpsRun must stay
        // where it was built; it is never copied or moved.
        Handler.Connector = [this, ASetup](const std::string&, int, const TIdTimeouts&) {
            return std::unique_ptr<TIdConnection>(std::make_unique<TTlsPeer>(ASetup, State));
        };
        Handler.Tls().CaFile = Cert("ca");
        Http.IOHandler = &Handler;
        // Time is read from the peer's simulated Now, so limits like the 60 s opening are measured
        // on that clock and the test never waits in real time.
        Http.SpeedClock = [state = State] { return state->Now; };
        // Begun turns true once the client starts a transfer, which shows whether any of the body
        // was let through.
        Http.OnWorkBegin = [this](TWorkMode, std::int64_t) { Begun = true; };
    }

    // The failure's message; empty when the GET succeeded.
    std::string Get(TNetFailure AExpected)
    {
        try {
            Http.Get("https://localhost/a", Sink);
        } catch (const ENetError& e) {
            // A failure in a different category fails the check, but its message is still returned
            // for the caller's own check.
            EXPECT_EQ(e.Failure(), AExpected) << e.what();
            return e.what();
        }
        return "";
    }
};

// The TLS handshake is part of the opening: a server that trickles it, each
// byte inside the read time-out, is cut where the opening's limit ends.
TEST(Tls, AHandshakeTrickledPastTheOpeningsLimitEnds)
{
    struct TCase {
        const char* Name;
        std::size_t Chunk;
        unsigned RecvMs;
        std::string Message;  // empty: a success
        std::uint64_t EndsAt;  // the server's clock at the end; 0: not checked
    };
    // A total limit on the opening, handshake included, separate from the per-read time-out that
    // each trickled piece stays under.
    const std::string limit = "opening a connection to localhost:443 took longer than 60 s";
    const TCase cases[] = {
        {"a byte every 59 s", 1, 59000, limit, 60000},
        {"40 bytes every 10 s", 40, 10000, limit, 60000},
        {"at once", 1 << 20, 0, "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTlsPeerSetup setup = PeerFor("localhost", c.Chunk);
        setup.RecvMs = c.RecvMs;
        THttpsRun run(setup, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // TimedOut is only checked when a failure occurs; the "at once" case returns an empty
        // message.
        EXPECT_EQ(run.Get(TNetFailure::TimedOut), c.Message);
        if (c.EndsAt != 0) {
            EXPECT_EQ(run.State->Now, c.EndsAt);
        }
        // Nothing was asked of a server that did not open in time.
        EXPECT_EQ(run.State->Request.empty(), !c.Message.empty());
        EXPECT_EQ(run.Sink.Data, c.Message.empty() ? "ok" : "");
    }
}

// Over TLS an end of the connection cannot be told from a cut (a Schannel may
// never report the server's close_notify): a body must say where it ends.
TEST(Tls, ABodyOverTlsMustHaveALengthOrChunks)
{
    struct TCase {
        const char* Name;
        std::string Response;
        TNetFailure Failure;
        std::string Message;  // empty: a success
        std::string Body;
    };
    const std::string body = RandomBody(10000);
    char size[16];
    // The chunk size is written in hex: 10000 becomes "2710", as chunked encoding requires.
    std::snprintf(size, sizeof size, "%zx", body.size());
    const TCase cases[] = {
        {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body, TNetFailure::Protocol, "", body},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                       "\r\n0\r\n\r\n",
         TNetFailure::Protocol, "", body},
        {"a length, closing", "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body, TNetFailure::Protocol, "",
         body},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", TNetFailure::Protocol, "", ""},
        {"a body that ends by closing", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n" + body, TNetFailure::Protocol,
         "the response of localhost:443 has no Content-Length and is not chunked: over TLS its end cannot be told "
         "from a cut connection",
         ""},
        {"the same in HTTP/1.1", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, TNetFailure::Protocol,
         "the response of localhost:443 has no Content-Length and is not chunked", ""},
        // A refusal says what the server answered, as over plain http.
        {"an error page that ends by closing", "HTTP/1.0 404 Not Found\r\n\r\nNot Found", TNetFailure::HttpStatus,
         "HTTP/1.0 404 Not Found", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpsRun run(PeerFor("localhost", 700), c.Response);
        const std::string message = run.Get(c.Failure);
        // A prefix comparison, because the refusal text may continue after the quoted part.
        EXPECT_EQ(message.substr(0, c.Message.size()), c.Message);
        EXPECT_EQ(message.empty(), c.Message.empty()) << message;
        // A refused body must leave the sink empty, not partly filled.
        EXPECT_TRUE(run.Sink.Data == c.Body) << run.Sink.Data.size();
        // Refused before a byte of it reached the sink.
        EXPECT_EQ(run.Begun, c.Message.empty());
    }
}

TEST(Tls, StartingWithoutAConnectionFails)
{
    TIdIOHandlerSocket handler;
    // StartTls needs a connection from Open first; without one it throws instead of starting a
    // handshake.
    EXPECT_THROW(handler.StartTls("localhost", 443), ENetError);
}

}  // namespace
