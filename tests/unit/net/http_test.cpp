// The HTTP client over an in-memory server: URL handling, the request's exact
// bytes, the three body framings fed a few bytes at a time, interim answers
// skipped, every way a response can be wrong or cut, what a resume learns of
// a response and which parts it refuses, the body limit, the speed floor,
// connections kept between GETs, the work events, and a failure at each step.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ScriptedConnection.h"
#include "uHttpClient.h"

namespace {

using namespace std::string_literals;

// Each case names a URL and the host, port, target and TLS flag ParseHttpUrl must give for it. The
// scheme matches without regard to case. The port comes from the scheme unless one is written, and
// an empty one after ":" counts as none. A target that starts with a query gets "/" in front.
// Every "\" that separates becomes "/". Bytes outside printable ASCII are percent-escaped, while
// an escape already present ("%25") stays as it is.
TEST(HttpUrl, SplitsHostPortAndTarget)
{
    // The fields mirror THttpUrl; Tls defaults to false so the plain http cases can leave it out
    // of their braces.
    struct TCase {
        std::string Url;
        std::string Host;
        int Port;
        std::string Target;
        bool Tls = false;
    };
    // The fourth case pairs https with an explicit port 80: Tls follows the scheme and Port the
    // written number, each on its own.
    const TCase cases[] = {
        {"http://files.test/dir/a.dat", "files.test", 80, "/dir/a.dat"},
        {"https://files.test/dir/a.dat", "files.test", 443, "/dir/a.dat", true},
        {"HTTPS://files.test:8443", "files.test", 8443, "/", true},
        {"https:\\\\files.test:80\\a", "files.test", 80, "/a", true},
        {"HTTP://Files.Test:8080/a", "Files.Test", 8080, "/a"},
        {"http://files.test", "files.test", 80, "/"},
        {"http://files.test:", "files.test", 80, "/"},
        {"http://files.test?x=1", "files.test", 80, "/?x=1"},
        {"http://127.0.0.1:65535/", "127.0.0.1", 65535, "/"},
        {"http://files.test/list/100.dat?v=2&a=b", "files.test", 80, "/list/100.dat?v=2&a=b"},
        // Relative paths with "\" reach the server with "/".
        {"http://files.test/base\\sub\\a.dll", "files.test", 80, "/base/sub/a.dll"},
        {"http:\\\\files.test\\a", "files.test", 80, "/a"},
        // Inside a double-byte character a 0x5C is the second byte, not a "\".
        {"http://files.test/\xB1\x5C\\b.txt", "files.test", 80, "/%B1%5C/b.txt"},
        {"http://files.test/\xD7\xD4\xB6\xAF/a b.txt", "files.test", 80, "/%D7%D4%B6%AF/a%20b.txt"},
        // A lead byte at the very end stands alone.
        {"http://files.test/a\x81", "files.test", 80, "/a%81"},
        {"http://files.test/tab\there", "files.test", 80, "/tab%09here"},
        {"http://files.test/100%25/x", "files.test", 80, "/100%25/x"},
    };
    // Every case runs on its own; SCOPED_TRACE puts the URL, through PrintableText, into any
    // failure inside the loop, so a case with raw bytes can be told apart.
    for (const TCase& c : cases) {
        SCOPED_TRACE(PrintableText(c.Url));
        const THttpUrl url = ParseHttpUrl(c.Url);
        EXPECT_EQ(url.Host, c.Host);
        EXPECT_EQ(url.Port, c.Port);
        EXPECT_EQ(url.Target, c.Target);
        EXPECT_EQ(url.Tls, c.Tls);
    }
}

TEST(HttpUrl, NoRelativePathChangesTheHostOfADownloadAddress)
{
    // Host and Port are what ParseHttpUrl must read from Joined, the same values the base alone
    // gives.
    const struct {
        const char* Base;
        const char* Relative;
        const char* Joined;
        const char* Host;
        int Port;
    } cases[] = {
        {"http://files.test/rel/", "a.dat", "http://files.test/rel/a.dat", "files.test", 80},
        {"http://files.test/rel", "a.dat", "http://files.test/rela.dat", "files.test", 80},
        {"http://files.test", "a.dat", "http://files.test/a.dat", "files.test", 80},
        {"http://files.test", ".example.net/a", "http://files.test/.example.net/a", "files.test", 80},
        {"http://files.test:8080", ":81/a", "http://files.test:8080/:81/a", "files.test", 8080},
        {"http://files.test", ":81/a", "http://files.test/:81/a", "files.test", 80},
        {"http://files.test", "\\a.dll", "http://files.test/\\a.dll", "files.test", 80},
        {"http:\\\\files.test", "a", "http:\\\\files.test/a", "files.test", 80},
        {"http:\\\\files.test\\", "a", "http:\\\\files.test\\a", "files.test", 80},
        {"http://files.test?v=1", "a", "http://files.test?v=1a", "files.test", 80},
        {"https://files.test#v1", "a", "https://files.test#v1a", "files.test", 443},
        {"https://files.test:8443#", "a", "https://files.test:8443#a", "files.test", 8443},
        // The second byte of a double-byte host character ends no host.
        {"http://files\xB1\x5C", "x", "http://files\xB1\x5C/x", "files\xB1\x5C", 80},
    };
    for (const auto& c : cases) {
        // The trace joins base and relative with " + ", so a failing case shows both inputs.
        SCOPED_TRACE(PrintableText(std::string(c.Base) + " + " + c.Relative));
        const std::string joined = JoinDownloadUrl(c.Base, c.Relative);
        EXPECT_EQ(joined, c.Joined);
        const THttpUrl url = ParseHttpUrl(joined);
        EXPECT_EQ(url.Host, c.Host);
        EXPECT_EQ(url.Port, c.Port);
    }
}

// Utf8UrlPath gives a second, UTF-8 and percent-escaped form of a path only when its bytes above
// ASCII pair up into double-byte characters. Pure ASCII, empty input, a lead byte at the end, or a
// lead byte followed by a blank all give std::nullopt. In the converted form "\" becomes "/", and
// a 0x5C that is the second byte of a character stays part of that character. Blanks and control
// bytes are escaped, while "%" and "#" pass unchanged.
TEST(Utf8UrlPath, ConvertsSeparatesAndEscapes)
{
    const struct {
        const char* name;
        std::string path;
        // std::nullopt: no second form is expected for this path.
        std::optional<std::string> target;
    } cases[] = {
        {"ASCII: no second form", "sub\\a b.dll", std::nullopt},
        {"empty", "", std::nullopt},
        {"GB2312 path", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll", "%E6%8F%92%E4%BB%B6/%E6%8A%A5%E8%A1%A8.dll"},
        {"second byte 0x5C stays in its character", "\xD5\x5C\\x", "%E8%AA%A0/x"},
        {"blanks and control bytes escaped, others kept", "\xD6\xD0 %#\x7F\x01", "%E4%B8%AD%20%#%7F%01"},
        {"a lone lead byte at the end", "a\\\xD6", std::nullopt},
        {"a lead byte before a blank", "\xD6 a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8UrlPath(c.path), c.target);
    }
}

TEST(HttpUrl, RejectsWhatItCannotFetch)
{
    const std::pair<std::string, const char*> cases[] = {
        {"ftp://files.test/a", "only http:// and https:// URLs"},
        {"files.test/a", "only http:// and https:// URLs"},
        {" http://files.test/a", "only http:// and https:// URLs"},
        {"http:/files.test/a", "only http:// and https:// URLs"},
        {"https:/files.test/a", "only http:// and https:// URLs"},
        {"httpss://files.test/a", "only http:// and https:// URLs"},
        {"", "only http:// and https:// URLs"},
        {"https://", "no host name"},
        {"https://files.test:0/", "port"},
        {"http://", "no host name"},
        {"http:///a", "no host name"},
        {"http://:80/a", "no host name"},
        {"http://files.test:0/", "port"},
        {"http://files.test:65536/", "port"},
        {"http://files.test:99999999999/", "port"},
        {"http://files.test:8o/", "port"},
        {"http://files.test:-1/", "port"},
        {"http://user:pw@files.test/", "user name"},
        {"http://[::1]:80/", "IPv6"},
        {"http://files test/", "blank or a control"},
    };
    // A URL that parses records "accepted" and the loop goes on to the next case; an exception of
    // another type than ENetError leaves the test and fails it.
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        try {
            ParseHttpUrl(url);
            ADD_FAILURE() << "accepted";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Url);
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// One work event as TClient records it: 'b' for OnWorkBegin with its announced total, 'w' for
// OnWork with its count so far, 'e' for OnWorkEnd with 0. The defaulted operator== lets a test
// compare a whole vector of events at once.
struct TEvent {
    char Kind;  // 'b', 'w', 'e'
    std::int64_t Count;
    bool operator==(const TEvent&) const = default;
};

// A memory sink that shows the test the response it is given.
struct TWatchingSink : TMemorySink {
    // Hands the status and the parsed response to OnBegin when one is set, and does nothing else;
    // a test can throw from OnBegin to refuse the response before its body is read.
    void Begin(int AStatus, const TIdHTTPResponse& AResponse) override
    {
        if (OnBegin) {
            OnBegin(AStatus, AResponse);
        }
    }
    // Empty by default; tests set it after building the client and may clear it again with
    // nullptr.
    std::function<void(int AStatus, const TIdHTTPResponse& AResponse)> OnBegin;
};

// A TIdHTTP wired to a scripted peer: Handler's connector opens connections onto the shared
// Script, Http reads and writes through Handler, and the work events land in Events. The
// shared_ptr keeps Script alive for the connector and for the clock lambda as well. Http is
// declared after Handler, so it is destroyed first, while the handler it points to still exists.
struct TClient {
    std::shared_ptr<TScript> Script = std::make_shared<TScript>();
    TIdIOHandlerSocket Handler;
    TIdHTTP Http;
    TWatchingSink Sink;
    std::vector<TEvent> Events;

    // AResponse is every byte the peer will deliver, and AChunk caps the bytes of one delivery;
    // the default of 1 << 20 is far above any response these tests build except the large one,
    // which passes its own.
    explicit TClient(const std::string& AResponse, std::size_t AChunk = 1 << 20)
    {
        Script->Incoming = AResponse;
        Script->Chunk = AChunk;
        Handler.Connector = ScriptedConnector(Script);
        Http.IOHandler = &Handler;
        // The speed floor runs on the peer's clock, which only its deliveries
        // and stalls move on.
        Http.SpeedClock = [script = Script] { return script->Now; };
        // The lambdas capture this, so a TClient must stay where it was built; OnWorkBegin also
        // checks that every transfer is a read.
        Http.OnWorkBegin = [this](TWorkMode AMode, std::int64_t AMax) {
            EXPECT_EQ(AMode, wmRead);
            Events.push_back({'b', AMax});
        };
        Http.OnWork = [this](TWorkMode, std::int64_t ACount) { Events.push_back({'w', ACount}); };
        Http.OnWorkEnd = [this](TWorkMode) { Events.push_back({'e', 0}); };
    }

    // The default URL is plain http on port 80, which the "files.test:80" message parts in kBad
    // rely on.
    void Get(const std::string& AUrl = "http://files.test/a.dat") { Http.Get(AUrl, Sink); }
};

// The request bytes must match exactly: the target in the request line, Host with a port only when
// it isn't 80, the fixed Accept and User-Agent lines, then Range and If-Range. A start above 0
// with end 0 sends an open range "bytes=100-", and an end above 0 sends "bytes=10-19", even from
// byte 0. If-Range goes out only when the start is above 0, so the cases from 0 carry a validator
// that must not appear.
TEST(Http, SendsTheRequestDefaultsByteForByte)
{
    struct TCase {
        std::string Url;
        std::int64_t RangeStart;
        std::int64_t RangeEnd;
        std::string Expected;
        std::string IfRange = {};
    };
    // The Accept and User-Agent lines that every request carries after Host.
    const std::string tail = "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    const TCase cases[] = {
        {"http://files.test/dir/a.dat", 0, 0, "GET /dir/a.dat HTTP/1.1\r\nHost: files.test\r\n" + tail + "\r\n"},
        {"http://files.test:8080/a", 0, 0, "GET /a HTTP/1.1\r\nHost: files.test:8080\r\n" + tail + "\r\n"},
        {"http://files.test:80/a", 0, 0, "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "\r\n"},
        {"http://files.test/a", 100, 0, "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "Range: bytes=100-\r\n\r\n"},
        {"http://files.test/a", 10, 19, "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "Range: bytes=10-19\r\n\r\n"},
        // If-Range only with a resume: a range from above 0 and a validator.
        {"http://files.test/a", 100, 0,
         "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "Range: bytes=100-\r\nIf-Range: \"v1\"\r\n\r\n", "\"v1\""},
        {"http://files.test/a", 10, 19,
         "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail +
             "Range: bytes=10-19\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"http://files.test/a", 0, 19, "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "Range: bytes=0-19\r\n\r\n",
         "\"v1\""},
        {"http://files.test/a", 0, 0, "GET /a HTTP/1.1\r\nHost: files.test\r\n" + tail + "\r\n", "\"v1\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        // An empty 200 answer lets each GET end well, so only the sent bytes and the address the
        // connector was given are compared.
        TClient client("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        client.Http.Request.ContentRangeStart = c.RangeStart;
        client.Http.Request.ContentRangeEnd = c.RangeEnd;
        client.Http.Request.IfRange = c.IfRange;
        client.Get(c.Url);
        EXPECT_EQ(client.Script->Sent, c.Expected);
        EXPECT_EQ(client.Script->ConnectedHost, ParseHttpUrl(c.Url).Host);
        EXPECT_EQ(client.Script->ConnectedPort, ParseHttpUrl(c.Url).Port);
    }
}

// An interim 103 answer with a header field, put in front of final answers to check that it is
// skipped, fields and all.
const std::string kEarlyHints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";

// Interim answers of at least ABytes in all.
std::string Processing(std::size_t ABytes)
{
    // Repeats a 27-byte 102 answer until there are at least ABytes: ABytes 54 gives exactly two,
    // and the last answer may pass the size by up to 26 bytes.
    std::string out;
    while (out.size() < ABytes) {
        out += "HTTP/1.1 102 Processing\r\n\r\n";
    }
    return out;
}

// A response the client must read in full. Body is what the sink should get. Announced is the
// total OnWorkBegin reports: the Content-Length, or 0 where the length isn't known ahead or the
// status has no body.
struct TGoodResponse {
    const char* Name;
    std::string Response;
    std::string Body;
    std::int64_t Announced;
    bool Kept;              // the connection stays for the next GET ...
    std::size_t After = 0;  // ... unless the client took some of these bytes sent behind the response
};

// The cases cover chunk extensions (";ext=1"), a trailer ("T: x") after the last chunk, and a 204
// whose Content-Length is ignored. They also cover a body holding NUL, CR LF and 0xFF bytes, and
// HTTP/1.0 answers, which are never kept, even with "Connection: keep-alive".
const TGoodResponse kGood[] = {
    {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world", 11, true},
    {"bytes after the body are not taken", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello", 5, true, 5},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nT: x\r\n\r\n",
     "hello world", 0, true},
    {"close-delimited", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nuntil the end", "until the end", 0, false},
    {"connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok", 2, false},
    {"http/1.0 with a length", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "ok", 2,
     false},
    {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 0, true},
    {"no content, yet a length", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", "", 0, true},
    {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0, true},
    {"binary body", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n\x00\r\n\xFF\x00\x0A"s, "\x00\r\n\xFF\x00\x0A"s, 6,
     true},
    // Interim answers (1xx but 101) before the status are skipped.
    {"after 100 continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 5,
     true},
    {"after 102 and two 103 with fields",
     "HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n" + kEarlyHints + kEarlyHints +
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     "hello", 5, true},
    {"after 100 continue in http/1.0", "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nhello", "hello", 0, false},
    {"chunked after early hints",
     kEarlyHints + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", 0, true},
};

// Whether the connection of a good response is kept: only when it was read
// to its exact end.
bool ExpectKept(const TGoodResponse& AResponse, const TScript& AScript)
{
    // Take "bytes after the body are not taken" (After 5). At chunk 1 the client reads "hello"
    // only and "EXTRA" stays unread, so 5 == 5 and the connection counts as kept. At chunk 1 << 20
    // one delivery takes all ten bytes, 0 bytes are left, and the connection must then be closed.
    return AResponse.Kept && AScript.Unread().size() == AResponse.After;
}

// Each good response is fed at five delivery sizes, from one byte to all at once. Besides the
// body, the events must be one 'b' with the announced total, then only 'w' events whose counts
// rise strictly and end at the body's size, then one 'e'. An empty body has no 'w', and last stays
// 0 to match its size of 0.
TEST(Http, ReadsEveryBodyFramingFedAFewBytesAtATime)
{
    for (const TGoodResponse& c : kGood) {
        for (const std::size_t chunk : {1u, 2u, 5u, 64u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TClient client(c.Response, chunk);
            client.Get();
            EXPECT_EQ(client.Sink.Data, c.Body);
            // At least two events, so front() and back() below are the begin and the end, even for
            // an empty body.
            ASSERT_GE(client.Events.size(), 2u);
            EXPECT_EQ(client.Events.front(), (TEvent{'b', c.Announced}));
            EXPECT_EQ(client.Events.back(), (TEvent{'e', 0}));
            std::int64_t last = 0;
            // Only the events between the first and the last are looked at, and each must be a
            // 'w'.
            for (std::size_t i = 1; i + 1 < client.Events.size(); ++i) {
                EXPECT_EQ(client.Events[i].Kind, 'w');
                EXPECT_GT(client.Events[i].Count, last);
                last = client.Events[i].Count;
            }
            EXPECT_EQ(last, static_cast<std::int64_t>(c.Body.size()));
            EXPECT_EQ(client.Handler.Connected(), ExpectKept(c, *client.Script));
        }
    }
}

// The body is 196625 bytes. Adding i / 251 to i * 7 keeps the byte pattern from repeating every
// 256 bytes, so a block lost, doubled or swapped changes the data. The chunked form cuts it into
// four chunks of 40000 bytes (size line "9c40") and one of 36625 ("8f11"). Each delivery hands
// over 1000 bytes, so chunk edges fall inside deliveries.
TEST(Http, LargeBodyArrivesWholeAndInOrder)
{
    std::string body(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 251);
    }
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        std::string response;
        if (chunked) {
            response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body.size(); at += 40000) {
                const std::string piece = body.substr(at, 40000);
                char size[16];
                // The chunk size line is written in hex, as the chunked framing reads it.
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                response += size + piece + "\r\n";
            }
            response += "0\r\n\r\n";
        } else {
            response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        TClient client(response, 1000);
        client.Get();
        // EXPECT_TRUE on == keeps a mismatch from printing two strings of almost 200 KB.
        EXPECT_TRUE(client.Sink.Data == body);
    }
}

// A response the GET must fail on. Stall true makes the peer fall silent after its bytes instead
// of closing: a case that would then time out, had the client read past the response, proves it
// stopped where it should. Stall false closes the connection, which the cut bodies and headers
// need to end as Recv failures.
struct TBadResponse {
    const char* Name;
    std::string Response;
    bool Stall;
    TNetFailure Failure;
    std::string Message;  // a part of the message
    bool Begun;           // the work events began before the failure
    bool Kept = false;    // a small error page is read to its end and the connection kept
};

// The 404 pages bound what is kept. A page of 65536 bytes with a Content-Length is read to its end
// and its connection kept. Pages of 65537 bytes, chunked pages, pages with "Connection: close" and
// pages cut short are not. A 101 is a final answer the client refuses, unlike the 1xx answers it
// skips.
const TBadResponse kBad[] = {
    {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", true, TNetFailure::HttpStatus,
     "HTTP/1.1 404 Not Found", false, true},
    {"not found, a chunked page", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nNot Found\r\n0\r\n\r\n",
     true, TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false},
    {"not found, closing", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 9\r\n\r\nNot Found", true,
     TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false},
    {"not found, a big page", "HTTP/1.1 404 Not Found\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'x'),
     true, TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false},
    {"not found, a page of the longest kept", "HTTP/1.1 404 Not Found\r\nContent-Length: 65536\r\n\r\n" +
     std::string(65536, 'x'), true, TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false, true},
    {"not found, a page cut short", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot", false,
     TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false},
    {"redirect not followed", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\n\r\n", true,
     TNetFailure::HttpStatus, "HTTP/1.1 301 Moved Permanently", false},
    {"server error", "HTTP/1.0 500 Internal Server Error\r\n\r\noops", false, TNetFailure::HttpStatus,
     "HTTP/1.0 500 Internal Server Error", false},
    {"switching protocols is no answer", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", true,
     TNetFailure::HttpStatus, "HTTP/1.1 101 Switching Protocols", false},
    {"cut content-length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, TNetFailure::Recv,
     "files.test:80 closed the connection after 5 of 10 bytes of the body", true},
    {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor", false,
     TNetFailure::Recv, "in the middle of the chunked body, after 8 bytes", true},
    {"chunked body without last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false,
     TNetFailure::Recv, "in the middle of the chunked body, after 5 bytes", true},
    {"no response", "", false, TNetFailure::Recv, "files.test:80 closed the connection without a response", false},
    {"cut header", "HTTP/1.1 200 OK\r\nContent-Len", false, TNetFailure::Recv, "in the middle of the response header",
     false},
    {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, TNetFailure::Protocol, "invalid HTTP response from files.test:80",
     false},
    {"garbled status", "HTTP/1.1 2x0 OK\r\n\r\n", false, TNetFailure::Protocol, "invalid HTTP response", false},
    {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, TNetFailure::Protocol,
     "invalid HTTP response", false},
    {"two content-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
     TNetFailure::Protocol, "invalid HTTP response", false},
    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false,
     TNetFailure::Protocol, "invalid HTTP response", true},
    {"bad chunk after good ones", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0d\r\n\r\n5\r\nh2\r\nworld\r\n0\r\n\r\n",
     false, TNetFailure::Protocol, "invalid HTTP response", true},
    {"oversized header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", true,
     TNetFailure::Protocol, "response header of files.test:80 is longer than 32768 bytes", false},
    {"silent server", "", true, TNetFailure::TimedOut, "no data from the scripted peer", false},
    {"silent in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", true, TNetFailure::TimedOut,
     "no data from the scripted peer", true},
    // Behind interim answers.
    {"not found after early hints", kEarlyHints + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", true,
     TNetFailure::HttpStatus, "HTTP/1.1 404 Not Found", false, true},
    {"switching protocols after early hints", kEarlyHints + "HTTP/1.1 101 Switching Protocols\r\n\r\n", true,
     TNetFailure::HttpStatus, "HTTP/1.1 101 Switching Protocols", false},
    {"a close after continue", "HTTP/1.1 100 Continue\r\n\r\n", false, TNetFailure::Recv,
     "files.test:80 closed the connection after an interim answer (HTTP/1.1 100 Continue), without the response",
     false},
    {"silence after continue", "HTTP/1.1 100 Continue\r\n\r\n", true, TNetFailure::TimedOut,
     "no data from the scripted peer", false},
    {"a cut header after early hints", kEarlyHints + "HTTP/1.1 200 OK\r\nContent-Le", false, TNetFailure::Recv,
     "in the middle of the response header", false},
    {"not http after early hints", kEarlyHints + "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, TNetFailure::Protocol,
     "invalid HTTP response from files.test:80", false},
    // They count into the header's limit: no endless stream of them holds
    // the GET.
    {"interim answers past the header limit",
     Processing(TIdHTTP::kMaxHeaderBytes) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
     TNetFailure::Protocol, "the response header of files.test:80 is longer than 32768 bytes", false},
};

// Each bad response runs at deliveries of 1, 3 and 1 << 20 bytes and must throw ENetError of the
// listed kind with the message part; a response that isn't refused fails the case with "no
// failure".
TEST(Http, BrokenCutAndRefusedResponsesFailWithAMessage)
{
    for (const TBadResponse& c : kBad) {
        for (const std::size_t chunk : {1u, 3u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TClient client(c.Response, chunk);
            client.Script->StallAtEnd = c.Stall;
            try {
                client.Get();
                ADD_FAILURE() << "no failure";
            } catch (const ENetError& e) {
                EXPECT_EQ(e.Failure(), c.Failure);
                EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
            }
            // A status failure's message is the status line, which ResponseText must give as well,
            // e.g. "HTTP/1.1 404 Not Found".
            if (c.Failure == TNetFailure::HttpStatus) {
                // An error page never reaches the sink.
                EXPECT_EQ(client.Sink.Data, "");
                EXPECT_EQ(client.Http.ResponseText(), c.Message);
            }
            std::int64_t reported = 0;
            // The last 'w' count, or 0 when there was none; for a cut body it must match the bytes
            // the sink holds, e.g. 5 for "hello" of a 10-byte Content-Length.
            for (const TEvent& ev : client.Events) {
                reported = ev.Kind == 'w' ? ev.Count : reported;
            }
            // What reached the sink before the failure was reported too.
            EXPECT_EQ(reported, static_cast<std::int64_t>(client.Sink.Data.size()));
            // Begun marks failures that come after the header was taken, in the body; those still
            // close their events with 'e', and the others raise no event at all.
            if (c.Begun) {
                ASSERT_FALSE(client.Events.empty());
                EXPECT_EQ(client.Events.front().Kind, 'b');
                EXPECT_EQ(client.Events.back(), (TEvent{'e', 0}));
            } else {
                EXPECT_TRUE(client.Events.empty());
            }
            // Only the small error pages read to their end keep their connection; every other
            // failure closes it.
            EXPECT_EQ(client.Handler.Connected(), c.Kept);
        }
    }
}

// The parser wants CR LF: a header of bare LF lines is refused (how soon
// depends on how the bytes arrive), never taken as a success.
TEST(Http, BareLineFeedsAreNotAccepted)
{
    // Any ENetError passes here; whatever the delivery size, nothing of the body may reach the
    // sink.
    for (const std::size_t chunk : {1u, 3u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        TClient client("HTTP/1.1 200 OK\nContent-Length: 2\n\nok", chunk);
        EXPECT_THROW(client.Get(), ENetError);
        EXPECT_EQ(client.Sink.Data, "");
    }
}

// Each pair is the start and end put into Request. A negative start, a negative end, or an end
// below the start must fail with failure Url before anything is sent, so Connects stays 0.
TEST(Http, InvalidRangesAreNotSent)
{
    const std::pair<std::int64_t, std::int64_t> ranges[] = {{-1, 0}, {0, -5}, {10, 5}};
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
        TClient client("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        client.Http.Request.ContentRangeStart = start;
        client.Http.Request.ContentRangeEnd = end;
        try {
            client.Get();
            ADD_FAILURE() << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Url);
            EXPECT_NE(std::string(e.what()).find("invalid byte range"), std::string::npos) << e.what();
        }
        EXPECT_EQ(client.Script->Connects, 0);
    }
}

TEST(Http, AnIfRangeThatWouldBreakTheHeaderIsNotSent)
{
    // A validator with CR LF would add its own header line ("X-Other: 1") to the request. A
    // control byte (0x01) and DEL (0x7F) are refused too, each with failure Url and no connection
    // opened. ContentRangeStart 5 makes this a resume, the only case in which If-Range is sent.
    for (const std::string& validator : {"\"v1\"\r\nX-Other: 1"s, "\"v\x01\""s, "\"v\x7F\""s}) {
        SCOPED_TRACE(PrintableText(validator));
        TClient client("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        client.Http.Request.ContentRangeStart = 5;
        client.Http.Request.IfRange = validator;
        try {
            client.Get();
            ADD_FAILURE() << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Url);
            EXPECT_NE(std::string(e.what()).find("If-Range validator"), std::string::npos) << e.what();
        }
        EXPECT_EQ(client.Script->Connects, 0);
    }
}

// What a resume learns from a 2xx header, and how its progress is counted:
// on the whole file, from where the part starts.
TEST(Http, ResponseTellsWhatAResumeNeeds)
{
    // A strong ETag wins over Last-Modified in either order, a weak ETag gives way to
    // Last-Modified, and a weak one alone gives no validator. InstanceLength is the Content-Range
    // total, or -1 for "*" or a chunked 200. Begin is the file's size when known, else start plus
    // Content-Length (3 + 3 = 6), else 0. LastWork is the start plus the bytes read, e.g. 10 + 10
    // = 20 for a middle part of a 100-byte file.
    struct TCase {
        const char* Name;
        std::int64_t Start;
        std::int64_t End;
        std::string Response;
        std::string Validator;
        std::int64_t RangeStart;
        std::int64_t InstanceLength;
        std::string Body;
        std::int64_t Begin;     // OnWorkBegin's total
        std::int64_t LastWork;  // the last OnWork count
    };
    // The Last-Modified value that the cases without a strong ETag expect back as their validator.
    const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
    const TCase cases[] = {
        {"strong etag before last-modified", 0, 0,
         "HTTP/1.1 200 OK\r\nLast-Modified: " + lm + "\r\nETag: \"abc\"\r\nContent-Length: 3\r\n\r\nabc", "\"abc\"", 0, 3,
         "abc", 3, 3},
        {"a weak etag gives way to last-modified", 0, 0,
         "HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\nLast-Modified: " + lm + "\r\nContent-Length: 3\r\n\r\nabc", lm, 0, 3,
         "abc", 3, 3},
        {"a weak etag alone", 0, 0, "HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\nContent-Length: 3\r\n\r\nabc", "", 0, 3, "abc",
         3, 3},
        {"chunked, no validator", 0, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", 0, -1, "abc", 0, 3},
        {"resumed part", 3, 0,
         "HTTP/1.1 206 Partial Content\r\nETag: \"abc\"\r\nContent-Range: bytes 3-5/6\r\nContent-Length: 3\r\n\r\ndef",
         "\"abc\"", 3, 6, "def", 6, 6},
        {"resumed part, unit in capitals", 3, 0,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: BYTES 3-5/6\r\nContent-Length: 3\r\n\r\ndef", "", 3, 6, "def", 6,
         6},
        {"resumed part, total not known", 3, 0,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/*\r\nContent-Length: 3\r\n\r\ndef", "", 3, -1, "def", 6,
         6},
        {"resumed part, chunked", 3, 0,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/6\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\ndef\r\n0\r\n\r\n",
         "", 3, 6, "def", 6, 6},
        {"resumed part, chunked, total not known", 3, 0,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/*\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\ndef\r\n0\r\n\r\n",
         "", 3, -1, "def", 0, 6},
        {"a middle part", 10, 19,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\nContent-Length: 10\r\n\r\n0123456789", "", 10,
         100, "0123456789", 100, 20},
        {"the first part", 0, 1, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/6\r\nContent-Length: 2\r\n\r\nab",
         "", 0, 6, "ab", 6, 2},
        {"the validator no longer matches: the whole file", 3, 0,
         "HTTP/1.1 200 OK\r\nETag: \"new\"\r\nContent-Length: 6\r\n\r\nabcdef", "\"new\"", 0, 6, "abcdef", 6, 6},
    };
    // Each case runs at one-byte deliveries and at a single delivery, so the header fields must
    // come out the same however the bytes are cut.
    for (const TCase& c : cases) {
        for (const std::size_t chunk : {1u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TClient client(c.Response, chunk);
            client.Http.Request.ContentRangeStart = c.Start;
            client.Http.Request.ContentRangeEnd = c.End;
            int calls = 0;
            // OnBegin must run once, after the header is read and before any body byte or work
            // event, with the same values Http.Response keeps afterwards.
            client.Sink.OnBegin = [&](int AStatus, const TIdHTTPResponse& AResponse) {
                ++calls;
                // 206 is expected whenever a range was asked for and granted; the last case asked
                // from byte 3 but got a 200, so its RangeStart is 0 and its status 200.
                EXPECT_EQ(AStatus, c.RangeStart > 0 || c.End > 0 ? 206 : 200);
                EXPECT_EQ(AResponse.Validator, c.Validator);
                EXPECT_EQ(AResponse.RangeStart, c.RangeStart);
                EXPECT_EQ(AResponse.InstanceLength, c.InstanceLength);
                // Before the body and its events.
                EXPECT_EQ(client.Sink.Data, "");
                EXPECT_TRUE(client.Events.empty());
            };
            client.Get();
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(client.Http.Response.Validator, c.Validator);
            EXPECT_EQ(client.Http.Response.RangeStart, c.RangeStart);
            EXPECT_EQ(client.Http.Response.InstanceLength, c.InstanceLength);
            EXPECT_EQ(client.Sink.Data, c.Body);
            ASSERT_GE(client.Events.size(), 3u);
            EXPECT_EQ(client.Events.front(), (TEvent{'b', c.Begin}));
            EXPECT_EQ(client.Events[1].Kind, 'w');
            // The first count already includes the part's start: a resume from byte 3 reports 4 or
            // more, never 1.
            EXPECT_GT(client.Events[1].Count, c.RangeStart);
            // The last 'w' sits just before the closing 'e'.
            EXPECT_EQ(client.Events[client.Events.size() - 2], (TEvent{'w', c.LastWork}));
            EXPECT_EQ(client.Events.back(), (TEvent{'e', 0}));
        }
    }
}

// Written at the asked offset, any other part would corrupt the file.
TEST(Http, APartThatWasNotAskedForIsRefused)
{
    // Each 206 carries "defdef" as its body and must be refused with failure Protocol before
    // OnBegin, any event or any sink byte. Response must stay at RangeStart 0 and InstanceLength
    // -1, and the connection must close. Content-Range must read "bytes first-last/total", where
    // total is "*" or a number above last and first is the asked start. The Content-Length must be
    // last - first + 1, which is 3 for "bytes 3-5/6", so 2 is refused.
    struct TCase {
        const char* Name;
        std::int64_t Start;
        std::string Header;  // behind the status line
        std::string Message;
    };
    // The start of the message for a 206 the client didn't ask for or cannot place.
    const std::string answered = "files.test:80 answered HTTP/1.1 206 Partial Content";
    const TCase cases[] = {
        {"no range asked", 0, "Content-Range: bytes 3-5/6\r\nContent-Length: 3\r\n",
         answered + " to a request for the whole file"},
        {"no range asked, none given", 0, "Content-Length: 3\r\n", answered + " to a request for the whole file"},
        {"no content-range", 3, "Content-Length: 3\r\n", answered + " without a Content-Range"},
        {"several ranges", 3, "Content-Type: multipart/byteranges; boundary=x\r\nContent-Length: 3\r\n",
         answered + " without a Content-Range"},
        {"no total", 3, "Content-Range: bytes 3-5\r\n", "with an invalid Content-Range \"bytes 3-5\""},
        {"empty total", 3, "Content-Range: bytes 3-5/\r\n", "invalid Content-Range"},
        {"reversed", 3, "Content-Range: bytes 5-3/6\r\n", "invalid Content-Range"},
        {"past the total", 3, "Content-Range: bytes 3-6/6\r\n", "invalid Content-Range"},
        {"other unit", 3, "Content-Range: items 3-5/6\r\n", "invalid Content-Range"},
        {"no unit blank", 3, "Content-Range: bytes=3-5/6\r\n", "invalid Content-Range"},
        {"unsatisfied form", 3, "Content-Range: bytes */6\r\n", "invalid Content-Range"},
        {"garbage total", 3, "Content-Range: bytes 3-5/6x\r\n", "invalid Content-Range"},
        {"signed start", 3, "Content-Range: bytes -3-5/6\r\n", "invalid Content-Range"},
        {"too long a number", 3, "Content-Range: bytes 3-99999999999999999999/*\r\n", "invalid Content-Range"},
        {"other start", 3, "Content-Range: bytes 0-5/6\r\nContent-Length: 6\r\n",
         answered + " from byte 0 to a request from byte 3"},
        {"length not the range's", 3, "Content-Range: bytes 3-5/6\r\nContent-Length: 2\r\n",
         "Content-Range \"bytes 3-5/6\" does not match its Content-Length 2"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The body bytes are never read: every case fails on the header alone.
        TClient client("HTTP/1.1 206 Partial Content\r\n" + c.Header + "\r\ndefdef");
        client.Http.Request.ContentRangeStart = c.Start;
        bool fired = false;
        client.Sink.OnBegin = [&](int, const TIdHTTPResponse&) { fired = true; };
        try {
            client.Get();
            ADD_FAILURE() << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Protocol);
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fired);
        EXPECT_EQ(client.Sink.Data, "");
        EXPECT_TRUE(client.Events.empty());
        EXPECT_EQ(client.Http.Response.RangeStart, 0);
        EXPECT_EQ(client.Http.Response.InstanceLength, -1);
        EXPECT_FALSE(client.Handler.Connected());
    }
}

// With a 200 and a Content-Length of 5, InstanceLength is 5, so the sink's OnBegin throws. The
// std::logic_error must reach the caller as it is, before any byte or work event, with the
// connection closed.
TEST(Http, TheSinkCanRefuseTheResponse)
{
    TClient client("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2);
    client.Sink.OnBegin = [](int, const TIdHTTPResponse& AResponse) {
        if (AResponse.InstanceLength > 4) {
            throw std::logic_error("too big");
        }
    };
    try {
        client.Get();
        ADD_FAILURE() << "no failure";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "too big");
    }
    EXPECT_EQ(client.Sink.Data, "");
    EXPECT_TRUE(client.Events.empty());
    EXPECT_FALSE(client.Http.Connected());
    EXPECT_FALSE(client.Handler.Connected());
}

// Nothing of an earlier response is left for a later one to be mistaken by.
TEST(Http, ResponseIsOnlyTheLastGets)
{
    // Both responses sit in the one script, delivered a byte at a time, so the first GET reads up
    // to its "x" and the second gets the 404. The 404 must reset the first GET's validator and
    // length to "" and -1, and a status failure never calls OnBegin.
    TClient client("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 1\r\n\r\nx"
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                   1);
    bool fired = false;
    client.Get();
    EXPECT_EQ(client.Http.Response.Validator, "\"a\"");
    EXPECT_EQ(client.Http.Response.InstanceLength, 1);
    client.Sink.OnBegin = [&](int, const TIdHTTPResponse&) { fired = true; };
    EXPECT_THROW(client.Get(), EHttpStatusError);
    EXPECT_FALSE(fired);
    EXPECT_EQ(client.Http.Response.Validator, "");
    EXPECT_EQ(client.Http.Response.InstanceLength, -1);
}

// A limit of 0 is a file of 0 bytes, not "no limit": a server that sends
// anything for an empty file is cut off at once.
TEST(Http, ALimitOfZeroTakesAnEmptyBodyOnly)
{
    const struct {
        const char* name;
        std::string response;
        const char* message;  // a part of it; "": a success
    } cases[] = {
        {"empty, with its length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"empty, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
        {"one byte announced", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "announces 1 bytes, more than the 0"},
        {"bytes without a length", "HTTP/1.0 200 OK\r\n\r\nxyz", "grew past the 0 bytes accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TClient client(c.response);
        // MaxContentLength 0 must let the empty bodies through. It must fail a body announced
        // above 0 before reading it, and a body without a length before its first byte reaches the
        // sink, so the sink stays empty in all four cases.
        client.Http.Request.MaxContentLength = 0;
        try {
            client.Get();
            EXPECT_STREQ(c.message, "") << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::TooLarge);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(client.Sink.Data, "");
    }
}

// The limit bounds the file, a 206's start included: an announced length
// above what is left fails before the body, a body without one is cut off
// where it grows past it.
TEST(Http, BodiesAboveTheLimitFailWithTheirSizes)
{
    // Each case runs with a 10-byte limit at deliveries of 1, 4 and 1 << 20 bytes, and a 206's
    // start counts against the limit. "bytes 4-9" is 4 + 6 = 10 and passes. "bytes 4-10" leaves 6
    // for 7 bytes and fails as announced, and a part starting at byte 10 fails before its body.
    // Without a length, the body fails once it would pass what is left, e.g. 5 + 6 = 11 bytes for
    // the chunks "hello" and " world".
    struct TCase {
        const char* Name;
        std::string Response;
        std::int64_t Start;
        std::string Message;  // a part of the message; empty: a success
        std::string Body;     // the whole body, of which the sink gets all or, on a failure, a start
    };
    const TCase cases[] = {
        {"length above", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 0,
         "the response of files.test:80 announces 11 bytes, more than the 10 accepted", "hello world"},
        {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld", 0, "", "helloworld"},
        {"a part up to the limit: its start counts", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n"
         "Content-Length: 6\r\n\r\n456789", 4, "", "456789"},
        {"a part past the limit", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-10/11\r\n"
         "Content-Length: 7\r\n\r\n456789a", 4, "announces 7 bytes, more than the 6 accepted", "456789a"},
        {"a part that starts at the limit", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-11/12\r\n"
         "Content-Length: 2\r\n\r\nab", 10, "starts at byte 10, past the 10 bytes accepted", "ab"},
        {"a part past the limit, without a length", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-10/11\r\n"
         "Transfer-Encoding: chunked\r\n\r\n7\r\n456789a\r\n0\r\n\r\n", 4, "grew past the 6 bytes accepted", "456789a"},
        {"chunked past", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0,
         "the response body of files.test:80 grew past the 10 bytes accepted", "hello world"},
        {"chunked past in one chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
         0, "grew past the 10 bytes accepted", "hello world"},
        {"chunked at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
         0, "", "helloworld"},
        {"close-delimited past", "HTTP/1.0 200 OK\r\n\r\nhello world, and more", 0, "grew past the 10 bytes accepted",
         "hello world, and more"},
        {"close-delimited at the limit", "HTTP/1.0 200 OK\r\n\r\nhelloworld", 0, "", "helloworld"},
    };
    for (const TCase& c : cases) {
        for (const std::size_t chunk : {1u, 4u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TClient client(c.Response, chunk);
            client.Http.Request.MaxContentLength = 10;
            client.Http.Request.ContentRangeStart = c.Start;
            bool fired = false;
            client.Sink.OnBegin = [&](int, const TIdHTTPResponse&) { fired = true; };
            try {
                client.Get();
                EXPECT_EQ(c.Message, "") << "no failure";
            } catch (const ENetError& e) {
                EXPECT_EQ(e.Failure(), TNetFailure::TooLarge);
                EXPECT_NE(c.Message, "") << e.what();
                EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
            }
            // Never more than the limit.
            EXPECT_LE(client.Sink.Data.size(), 10u);
            if (c.Message.empty()) {
                EXPECT_EQ(client.Sink.Data, c.Body);
            } else {
                // On a failure the sink holds a start of the body, and never a byte that wasn't in
                // it.
                EXPECT_EQ(c.Body.compare(0, client.Sink.Data.size(), client.Sink.Data), 0) << client.Sink.Data;
            }
            // An announced excess is refused before anything else happens.
            const bool announced = c.Message.find("announces") != std::string::npos ||
                                   c.Message.find("starts at") != std::string::npos;
            EXPECT_TRUE(!announced || client.Sink.Data.empty());
            EXPECT_EQ(fired, !announced);
            EXPECT_EQ(client.Events.empty(), announced);
            // Every failure closes the connection; a success reads its body to the end, so its
            // state isn't checked here.
            if (!c.Message.empty()) {
                EXPECT_FALSE(client.Handler.Connected());
            }
        }
    }
}

// The speed floor on the peer's clock: each delivery takes RecvMs; a wait
// longer than the reader allows fails after what it allows.
TEST(Http, TransfersBelowTheSpeedFloorEnd)
{
    // The whole response is a 40-byte header and a 100-byte body. Cut keeps its first 60 bytes,
    // the header and 20 body bytes, and the peer then stalls, since every case sets StallAtEnd.
    const std::string body(100, 'a');
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body;
    const std::string cut = whole.substr(0, whole.size() - 80);
    struct TCase {
        const char* Name;
        std::string Response;
        std::size_t Chunk;
        unsigned RecvMs;
        unsigned Bytes;
        unsigned WindowMs;
        unsigned ReadTimeout;
        std::string Message;  // empty: a success
        std::uint64_t EndsAt;  // the peer's clock at the end (0: not checked)
    };
    // The message expected when a window of 1000 ms brings fewer than 50 bytes.
    const std::string floor = "files.test:80 sent fewer than 50 bytes in 1 s, below the speed floor";
    // Each delivery of Chunk bytes moves the peer's clock on by RecvMs, and the floor asks for
    // Bytes within WindowMs; 0 in either turns it off. Five bytes every 100 ms give 50 bytes in
    // 1000 ms and just meet the floor, while at 101 ms the same 50 bytes take 1010 ms and the GET
    // ends. One byte every 100 ms fails at 1000 ms, or at 1500 ms with a window of 1500, whose
    // message reads "1.5 s".
    const TCase cases[] = {
        {"well above", whole, 10, 100, 50, 1000, 60000, "", 0},
        {"exactly at the floor", whole, 5, 100, 50, 1000, 60000, "", 0},
        {"just below", whole, 5, 101, 50, 1000, 60000, floor, 0},
        {"a trickle", whole, 1, 100, 50, 1000, 60000, floor, 1000},
        {"a trickle, no floor", whole, 1, 100, 0, 1000, 60000, "", 0},
        {"a trickle, no window", whole, 1, 100, 50, 0, 60000, "", 0},
        {"a window in tenths", whole, 1, 100, 50, 1500, 60000,
         "files.test:80 sent fewer than 50 bytes in 1.5 s, below the speed floor", 1500},
        // A silent peer is cut where the floor is missed, long before the
        // read time-out.
        {"a stall", cut, 1 << 20, 0, 1, 2000, 60000,
         "files.test:80 sent fewer than 1 bytes in 2 s, below the speed floor", 2000},
        {"a stall within the window", cut, 1 << 20, 0, 1, 5000, 1000, "no data from the scripted peer", 1000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TClient client(c.Response, c.Chunk);
        client.Script->RecvMs = c.RecvMs;
        client.Script->StallAtEnd = true;
        client.Http.MinSpeedBytes = c.Bytes;
        client.Http.MinSpeedWindowMs = c.WindowMs;
        client.Http.ReadTimeout = c.ReadTimeout;
        try {
            client.Get();
            EXPECT_EQ(c.Message, "") << "no failure";
            EXPECT_EQ(client.Sink.Data, body);
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::TimedOut);
            EXPECT_NE(c.Message, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
        // EndsAt shows that the floor fires when the window ends on the peer's clock. A stall ends
        // at the floor's 2000 ms, long before the 60000 ms read time-out. It ends at 1000 ms when
        // the read time-out is that much shorter than a 5000 ms window.
        if (c.EndsAt != 0) {
            EXPECT_EQ(client.Script->Now, c.EndsAt);
        }
        // A GET ended by the floor leaves nothing open.
        EXPECT_EQ(client.Handler.Connected(), c.Message.empty());
    }
}

// Connections kept between GETs: the peer answers request by request; an
// empty reply is a connection the server closed.
TEST(Http, KeepsTheConnectionForTheNextGetToTheSamePeer)
{
    // Each element of Replies is the peer's whole answer to one request, taken in turn, and ""
    // closes the connection. A GET to the same host and port reuses the kept connection, ":80"
    // counting as the default. Another port, another host, or a host written in other case
    // connects anew. A kept connection the server closed is retried once on a new one; a fresh
    // connection that closes, or one that has delivered even a byte, is never retried.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";
    const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
    struct TCase {
        const char* Name;
        std::vector<std::string> Replies;
        std::vector<std::string> Urls;
        // One result for each URL, in the same order.
        std::vector<std::string> Results;  // "ok" or a part of the message
        int Connects;
    };
    const std::string a = "http://files.test/a";
    const TCase cases[] = {
        {"the same peer", {ok, ok, ok}, {a, "http://files.test/b", "http://files.test:80/c"}, {"ok", "ok", "ok"}, 1},
        {"another port", {ok, ok}, {a, "http://files.test:8080/a"}, {"ok", "ok"}, 2},
        {"another host", {ok, ok}, {a, "http://other.test/a"}, {"ok", "ok"}, 2},
        {"host names differ in case", {ok, ok}, {a, "http://FILES.test/a"}, {"ok", "ok"}, 2},
        {"after a small error page", {no, ok}, {a, a}, {"404 Not Found", "ok"}, 1},
        {"not after a close", {closing, ok}, {a, a}, {"ok", "ok"}, 2},
        // The server closed the idle connection: the request once more on a
        // new one, and only once.
        {"closed while idle", {ok, "", ok}, {a, a}, {"ok", "ok"}, 2},
        {"closed while idle, then nothing", {ok, "", ""}, {a, a}, {"ok", "closed the connection without a response"}, 2},
        {"a new connection is not tried twice", {""}, {a}, {"closed the connection without a response"}, 1},
        {"cut after a byte is not sent again", {ok, "H"}, {a, a}, {"ok", "in the middle of the response header"}, 1},
        {"a failure closes", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", ok}, {a, a},
         {"invalid HTTP response", "ok"}, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The client starts with no incoming bytes of its own; every answer comes from Replies.
        TClient client("");
        client.Script->Replies.assign(c.Replies.begin(), c.Replies.end());
        for (std::size_t i = 0; i < c.Urls.size(); ++i) {
            SCOPED_TRACE(c.Urls[i]);
            client.Sink.Data.clear();
            client.Events.clear();
            try {
                client.Get(c.Urls[i]);
                EXPECT_EQ(c.Results[i], "ok");
                EXPECT_EQ(client.Sink.Data, "ok");
                // A request sent again shows in the events no more than once.
                EXPECT_EQ(client.Events, (std::vector<TEvent>{{'b', 2}, {'w', 2}, {'e', 0}}));
            } catch (const ENetError& e) {
                EXPECT_NE(std::string(e.what()).find(c.Results[i]), std::string::npos) << e.what();
            }
            // Http.Connected is false after each GET, kept connection or not; a kept one shows
            // only in Handler.Connected.
            EXPECT_FALSE(client.Http.Connected());
        }
        // Connects counts the connections opened over all of the case's GETs, e.g. 2 for "closed
        // while idle": one for the first GET and one for the retry.
        EXPECT_EQ(client.Script->Connects, c.Connects);
    }
}

// A silent kept connection has had its time: no second wait on a new one.
TEST(Http, AKeptConnectionThatTimesOutIsNotTriedAgain)
{
    // The peer answers one request and then stays silent. The second GET waits on the kept
    // connection, times out and must not reconnect, so Connects stays 1 and the connection ends up
    // closed.
    TClient client("");
    client.Script->Replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    client.Script->StallAtEnd = true;
    client.Get();
    try {
        client.Get();
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::TimedOut);
    }
    EXPECT_EQ(client.Script->Connects, 1);
    EXPECT_FALSE(client.Handler.Connected());
}

// Every response that is not read to its end closes its connection, also
// those the caller refuses.
TEST(Http, ARefusedResponseClosesItsConnection)
{
    // big's 20-byte body is what each case refuses: the sink's OnBegin throws, a limit of 10
    // rejects it, or OnWork throws on its first count.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x');
    struct TCase {
        const char* Name;
        std::function<void(TClient&)> Refuse;
    };
    const TCase cases[] = {
        {"by the sink",
         [](TClient& AClient) {
             AClient.Sink.OnBegin = [](int, const TIdHTTPResponse&) { throw std::logic_error("refused"); };
         }},
        {"by the body limit", [](TClient& AClient) { AClient.Http.Request.MaxContentLength = 10; }},
        {"by a work event",
         [](TClient& AClient) {
             AClient.Http.OnWork = [](TWorkMode, std::int64_t) { throw std::logic_error("stop"); };
         }},
    };
    // Each case keeps the first connection, refuses the second GET, and checks that the third
    // opens a new connection (Connects 2), so a refused response never leaves its unread bytes for
    // the next one.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TClient client("");
        client.Script->Replies = {ok, big, ok};
        client.Get();
        EXPECT_TRUE(client.Handler.Connected());
        c.Refuse(client);
        EXPECT_ANY_THROW(client.Get());
        EXPECT_FALSE(client.Handler.Connected());
        // The hooks and the limit are reset before the third GET, which must then succeed.
        client.Sink.OnBegin = nullptr;
        client.Http.OnWork = nullptr;
        client.Http.Request.MaxContentLength = -1;
        client.Get();
        EXPECT_EQ(client.Script->Connects, 2);
    }
}

TEST(Http, DisconnectAndTheClientsEndCloseAKeptConnection)
{
    // Disconnect closes the kept connection, and a second Disconnect with nothing open must not
    // throw. The next GET then connects anew, so Connects is 2. Http.Connected stays false between
    // GETs even while Handler holds the connection.
    TClient client("");
    client.Script->Replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    client.Get();
    EXPECT_TRUE(client.Handler.Connected());
    EXPECT_FALSE(client.Http.Connected());
    client.Http.Disconnect();
    EXPECT_FALSE(client.Handler.Connected());
    client.Http.Disconnect();
    client.Get();
    EXPECT_EQ(client.Script->Connects, 2);

    // A second handler on the same Script; the TIdHTTP inside the braces keeps its connection
    // after the GET and closes it when it is destroyed at the closing brace.
    TIdIOHandlerSocket handler;
    handler.Connector = ScriptedConnector(client.Script);
    client.Script->Replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    {
        TIdHTTP http;
        http.IOHandler = &handler;
        TMemorySink sink;
        http.Get("http://files.test/a", sink);
        EXPECT_TRUE(handler.Connected());
    }
    EXPECT_FALSE(handler.Connected());

    // A handler that ends before the client has closed its connection
    // itself: neither Disconnect nor the client's end touch it then.
    client.Script->Replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    TIdHTTP http;
    {
        TIdIOHandlerSocket gone;
        gone.Connector = ScriptedConnector(client.Script);
        http.IOHandler = &gone;
        TMemorySink sink;
        http.Get("http://files.test/a", sink);
        // The GET leaves gone connected, so gone's destructor at the closing brace runs with its
        // connection still open, while http lives on.
        EXPECT_TRUE(gone.Connected());
    }
    http.Disconnect();
}

TEST(Http, StatusErrorCarriesTheCode)
{
    // The answer is only a status line. The EHttpStatusError must carry 416 in Status() and the
    // status line as its text, and ResponseCode must still give 416 after the throw.
    TClient client("HTTP/1.1 416 Range Not Satisfiable\r\n\r\n");
    try {
        client.Get();
        ADD_FAILURE() << "no failure";
    } catch (const EHttpStatusError& e) {
        EXPECT_EQ(e.Status(), 416);
        EXPECT_STREQ(e.what(), "HTTP/1.1 416 Range Not Satisfiable");
    }
    EXPECT_EQ(client.Http.ResponseCode(), 416);
}

TEST(Http, SinkFailurePassesThroughUnchanged)
{
    // A sink that throws on its first Write, once the header has been taken and the body begins.
    struct TFullDisk : TDataSink {
        void Write(const void*, std::size_t) override { throw std::logic_error("disk full"); }
    } sink;
    TClient client("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2);
    // The inner catch checks the text and rethrows, so EXPECT_THROW sees the std::logic_error
    // unwrapped. The GET must still end its work events with 'e' and close the connection.
    EXPECT_THROW(
        {
            try {
                client.Http.Get("http://files.test/a", sink);
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "disk full");
                throw;
            }
        },
        std::logic_error);
    EXPECT_EQ(client.Events.back(), (TEvent{'e', 0}));
    EXPECT_FALSE(client.Handler.Connected());
}

TEST(Http, ConnectedOnlyWhileTheTransferRuns)
{
    // One-byte deliveries give the 4-byte body four OnWork calls, each of which must see
    // Http.Connected true; before and after the GET it is false.
    TClient client("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 1);
    std::vector<bool> seen;
    client.Http.OnWork = [&](TWorkMode, std::int64_t) { seen.push_back(client.Http.Connected()); };
    EXPECT_FALSE(client.Http.Connected());
    client.Get();
    EXPECT_EQ(seen, std::vector<bool>(4, true));
    EXPECT_FALSE(client.Http.Connected());
}

TEST(Http, ConnectionFailureReachesTheCaller)
{
    // RefuseConnect makes the scripted connector fail; the failure must be Connect, name the
    // address as host:port, and come before any work event.
    TClient client("");
    client.Script->RefuseConnect = true;
    try {
        client.Get("http://127.0.0.1:9/a");
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::Connect);
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:9"), std::string::npos);
    }
    EXPECT_TRUE(client.Events.empty());
}

// Raises n until the GET gets through: each failing step gives an ENetError,
// the work events stay paired, and nothing is left open.
TEST(Http, AFailureAtAnyStepEndsTheGetCleanly)
{
    // Each good response runs with FailAt = n, failing its scripted operation number n counted
    // from 0, for n from 0 upward until a GET gets through. A failed GET must stop at that
    // operation (Ops == n + 1), report Send or Recv, and close its connection. A success must
    // match the body and the kept state. With one-byte deliveries a GET takes at least one
    // operation per response byte, and 400 must stay above that for every kGood entry.
    for (const TGoodResponse& c : kGood) {
        SCOPED_TRACE(c.Name);
        bool succeeded = false;
        for (int n = 0; n < 400 && !succeeded; ++n) {
            SCOPED_TRACE("failing operation " + std::to_string(n));
            TClient client(c.Response, 1);
            client.Script->FailAt = n;
            try {
                client.Get();
                succeeded = true;
                EXPECT_EQ(client.Sink.Data, c.Body);
                EXPECT_EQ(client.Handler.Connected(), ExpectKept(c, *client.Script));
            } catch (const ENetError& e) {
                EXPECT_EQ(client.Script->Ops, n + 1);
                EXPECT_TRUE(e.Failure() == TNetFailure::Send || e.Failure() == TNetFailure::Recv) << e.what();
                EXPECT_FALSE(client.Handler.Connected());
            }
            // Whether the GET failed or not, it raises at most one 'b' and exactly as many 'e': a
            // failure before the header raises neither, one after it raises both.
            const long begins = std::count_if(client.Events.begin(), client.Events.end(),
                                              [](const TEvent& ev) { return ev.Kind == 'b'; });
            const long ends = std::count_if(client.Events.begin(), client.Events.end(),
                                            [](const TEvent& ev) { return ev.Kind == 'e'; });
            EXPECT_LE(begins, 1);
            EXPECT_EQ(begins, ends);
        }
        EXPECT_TRUE(succeeded);
    }
}

TEST(Http, WithoutAnIOHandlerTheClientUsesItsOwn)
{
    // No IOHandler is set, so the GET goes through the client's own handler to the real loopback;
    // ConnectTimeout bounds the wait should the connect not fail at once. The failure must be
    // Connect, with the address in its text.
    TIdHTTP http;
    http.ConnectTimeout = 2000;
    TMemorySink sink;
    // Port 1 on the loopback: nothing listens there.
    try {
        http.Get("http://127.0.0.1:1/a", sink);
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::Connect);
        EXPECT_NE(std::string(e.what()).find("cannot connect to 127.0.0.1:1"), std::string::npos) << e.what();
    }
}

}  // namespace
