// The HTTP client: GET of an absolute http:// or https:// URL, the response body written
// into a sink as it arrives (nothing is held whole in memory).
//
//   TIdHTTP http;                      // or TProxyIdHTTP (uProxyTCPClient.h)
//   http.OnWorkBegin = ...;            // optional progress events
//   http.Request.ContentRangeStart = 0;
//   TFileSink sink(file);              // or TMemorySink, or your own TDataSink
//   http.Get("http://host:8080/dir/file.dat", sink);   // throws on failure
//
// Connections are opened through IOHandler (or a plain handler of the
// client's own when IOHandler is null) and kept alive: after an HTTP/1.1
// response read to its exact end (its length or last chunk, no "Connection:
// close"), the connection stays open, and the next GET to the same scheme,
// host and port through the same handler and proxy settings sends its
// request over it (the SOCKS session or CONNECT tunnel, and TLS, included).
// When a kept connection fails before any byte of the reply, the server
// having closed it meanwhile, the request goes once more on a new one. Any
// response not read to its exact end closes its connection: a failure, a
// refusal, a limit reached. The body of a refused status is read and dropped
// when it has a length of at most 64 KiB, so that its connection stays.
// Disconnect() or the client's end closes a kept connection.
//
// Time limits: ConnectTimeout for each TCP connect, OpenTimeout for the whole
// opening of a connection (the connect, the proxy's handshake and the TLS
// handshake), ReadTimeout for each wait for the peer, and a speed floor from
// the request sent to the body's end.
//
// The request: "GET <path> HTTP/1.1", then the headers Host (with ":port"
// unless the port is the scheme's, 80 or 443), "Accept: text/html, */*", "User-Agent: Mozilla/3.0
// (compatible; Indy Library)", "Range: bytes=<start>-[<end>]" only when
// ContentRangeStart or ContentRangeEnd is not 0, and "If-Range: <IfRange>"
// only when ContentRangeStart is above 0 and IfRange is set. No credentials,
// no cookies, no redirect followed.
//
// The response: interim answers before it (100 Continue, 102 Processing, 103
// Early Hints: a 1xx other than 101, which would switch protocols) are
// skipped, their headers counted into the header's limit. Once the header of
// a 2xx response is read, Response holds its validator and range and the
// sink's Begin is told of it, before any body byte reaches the sink. A 206 is
// taken only as the part asked for: one in answer to a request without a
// Range, or without a Content-Range of the asked start, is refused.
// A 200 in answer to a Range (the If-Range validator no longer matches) is the
// whole file, written to the sink from its first byte.
//
// Get fails with an exception derived from std::runtime_error:
// - ENetError (uNetError.h) for every failure of the transfer, its message
//   saying what happened: a bad URL, no connection, a time-out, a proxy
//   failure, a refused certificate or a failed TLS handshake (ETlsError,
//   uTls.h), a response that is not HTTP, a body cut short;
// - ENetError (Protocol) for a body over TLS that ends only by the close of
//   the connection (neither Content-Length nor chunked): a TLS peer's close
//   cannot always be told from a cut there;
// - EHttpStatusError (an ENetError) when the status is outside 2xx, a redirect
//   included; its message is the status line ("HTTP/1.1 404 Not Found") and
//   nothing of that response reaches the sink;
// - ENetError (Protocol) for a 206 that is not the part asked for;
// - ENetError (TooLarge) for a body longer than Request.MaxContentLength:
//   refused before the body when its length is announced, else cut off
//   where it grows past the limit (nothing beyond it reaches the sink);
// - whatever the sink's Begin or Write throws, unchanged.
// A body that ends before its announced length is a failure, never a success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/pump.h"
#include "uIOHandler.h"
#include "uNetError.h"

struct TIdHTTPResponse;

// Where a response body goes, in arrival order.
class TDataSink {
public:
    virtual ~TDataSink() = default;
    // The header of a 2xx response has been read; no body byte has reached
    // the sink yet. The sink may refuse the response by throwing (the
    // connection is then closed and the exception reaches the caller of Get
    // unchanged).
    virtual void Begin(int AStatus, const TIdHTTPResponse& AResponse)
    {
        static_cast<void>(AStatus);
        static_cast<void>(AResponse);
    }
    virtual void Write(const void* AData, std::size_t ASize) = 0;
};

class TMemorySink : public TDataSink {
public:
    void Write(const void* AData, std::size_t ASize) override { Data.append(static_cast<const char*>(AData), ASize); }
    std::string Data;
};

// Writes into a file that the caller opened and closes.
class TFileSink : public TDataSink {
public:
    explicit TFileSink(platform::OutputFile& AFile) : FFile(AFile) {}
    void Write(const void* AData, std::size_t ASize) override { FFile.Write(AData, ASize); }

private:
    platform::OutputFile& FFile;
};

enum TWorkMode { wmRead, wmWrite };
// Fired on the calling thread while a response body arrives: begin once with
// the announced length (0 when none is announced), work after every piece with
// the count of body bytes since begin, end once, also when the GET fails after
// begin. Only reading is reported. A 206 is reported on the whole file: begin
// with its size (the Content-Range total; else the part's end, when its length
// is announced; else 0), work with RangeStart plus the body bytes so far.
using TWorkBeginEvent = std::function<void(TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TWorkMode AWorkMode)>;

struct TIdHTTPRequest {
    // The requested byte range; both 0: no Range header, the whole file.
    // A negative value, or an end before the start, makes Get fail.
    std::int64_t ContentRangeStart = 0;
    std::int64_t ContentRangeEnd = 0;
    std::string Accept = "text/html, */*";
    std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    // Sent as "If-Range" with a range that starts above 0 (a resume): the
    // validator the server gave for the copy being resumed. Empty: none sent.
    std::string IfRange;
    // The most bytes of the file accepted; -1: no limit (0: an empty body
    // only). For a 206 the bytes before its part count too. A Content-Length above what is left fails
    // before any body byte reaches the sink; a body without one is cut off,
    // and fails, once it grows past it.
    std::int64_t MaxContentLength = -1;
};

// What the client learnt from the header of the last 2xx response; reset to
// these defaults when a GET starts.
struct TIdHTTPResponse {
    // The response's ETag, or its Last-Modified when it has no strong ETag
    // (what a later If-Range may send back); empty: neither.
    std::string Validator;
    // A 206: the first byte its Content-Range covers; 0 otherwise.
    std::int64_t RangeStart = 0;
    // The whole file's size: a 206's Content-Range total, a 200's
    // Content-Length; -1 when the header does not say.
    std::int64_t InstanceLength = -1;
};

// True for a text a header may carry: a validator is sent back as one, and
// a control byte in it would end the header early and let the rest be read
// as another header.
bool IsHeaderValue(const std::string& AValue);

// The parts of a URL that a GET needs.
struct THttpUrl {
    std::string Host;
    int Port = 80;   // 443 for https:// unless the URL names one
    bool Tls = false;  // https://: TLS over the connection (uTls.h)
    std::string Target;  // path and query as sent in the request line
};

// Parses an absolute http:// or https:// URL. Every "\" becomes "/", except a byte that
// follows a GB2312 lead byte (0x81..0xFE): that pair is one character. In the
// path, blanks, control bytes and bytes of 0x80 and above (and the second
// byte of a double-byte character) are sent %-escaped, as a request line
// needs. Throws ENetError (Url).
THttpUrl ParseHttpUrl(const std::string& AURL);

// The URL of a file below a download address: ABase followed by ARelative,
// with a "/" between when ABase names a host and no path ("http://host"), so
// that no relative path can lengthen the host name or give a port
// ("http://host" + ".example.net/a" or ":81/a").
std::string JoinDownloadUrl(const std::string& ABase, const std::string& ARelative);

// The UTF-8 form of a list path in a URL: "\" as "/", the path converted
// from code page 936 and every byte outside 0x21..0x7E %-escaped, so that
// the request target takes it as it is. Nothing for a path without bytes of
// 0x80 and above (its one form is already asked for) or one that is no text
// of the code page.
std::optional<std::string> Utf8UrlPath(const std::string& APath);

class TIdHTTP {
public:
    TIdHTTP();
    virtual ~TIdHTTP();
    TIdHTTP(const TIdHTTP&) = delete;
    TIdHTTP& operator=(const TIdHTTP&) = delete;

    // Fetches AURL into ASink. See the top of this file for what fails how.
    void Get(const std::string& AURL, TDataSink& ASink);

    // True while a GET has its connection open (seen from the work events);
    // false between GETs, even with a connection kept for the next one.
    bool Connected() const;

    // The status line and code of the last response (empty and 0 before one).
    const std::string& ResponseText() const { return FResponseText; }
    int ResponseCode() const { return FResponseCode; }

    // Closes a connection kept open for the next GET (nothing when none is).
    void Disconnect();

    TIdHTTPRequest Request;
    TIdHTTPResponse Response;
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    // The transport of every connection; not owned. Null: the client uses a
    // plain handler of its own (direct connections).
    TIdIOHandlerSocket* IOHandler = nullptr;

    // Time allowed for a TCP connect (to the server or the proxy), for the
    // whole opening (that connect, the proxy's handshake and the TLS
    // handshake together, on SpeedClock), and for any wait for the peer's
    // next byte (handshakes and body alike), in ms.
    unsigned ConnectTimeout = 30000;
    unsigned OpenTimeout = 60000;
    unsigned ReadTimeout = 60000;
    // The speed floor: from the request sent to the body's end, fewer than
    // MinSpeedBytes in any MinSpeedWindowMs ends the GET with a time-out
    // (time inside the thread's pump, a nested modal box, not counted).
    unsigned MinSpeedBytes = 1024;
    unsigned MinSpeedWindowMs = 60000;
    // The clock of the speed floor and of OpenTimeout; tests give one of
    // their own.
    platform::MsClock SpeedClock = platform::WorkMs;

    // The longest response header accepted.
    static constexpr std::size_t kMaxHeaderBytes = 32768;

private:
    TIdIOHandlerSocket& Handler();

    std::unique_ptr<TIdIOHandlerSocket> FOwnHandler;
    TIdIOHandlerSocket* FActive = nullptr;
    // The handler whose connection the last GET left open, whether it is
    // still there, and what the connection was opened for.
    TIdIOHandlerSocket* FKept = nullptr;
    std::weak_ptr<const void> FKeptLife;
    std::string FKeptPeer;
    std::string FResponseText;
    int FResponseCode = 0;
};
