// The only unit that sees Boost.Beast: its response parser is fed by hand
// from the transport, a buffer at a time.
//
// A GET is three steps, each its own piece: the request text is built from
// the URL and the request settings, sent whole over the transport, and the
// response is read by a reader that owns the parser and its buffer: the
// header first, then the body into the sink.
#include "uHttpClient.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "platform/scope_exit.h"
#include "platform/text.h"

namespace http = boost::beast::http;

namespace {

// "\" to "/" outside double-byte characters.
std::string ForwardSlashes(const std::string& AURL)
{
    std::string out = AURL;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (platform::IsCp936LeadByte(static_cast<unsigned char>(out[i])) && i + 1 < out.size()) {
            ++i;
        } else if (out[i] == '\\') {
            out[i] = '/';
        }
    }
    return out;
}

void AppendEscaped(std::string& AOut, unsigned char c)
{
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    AOut += hex;
}

// A request line has no room for blanks, control bytes or raw 8-bit bytes;
// every server reads the %-escaped bytes back as the same bytes.
void AppendUrlByte(std::string& AOut, unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F) {
        AppendEscaped(AOut, c);
    } else {
        AOut += static_cast<char>(c);
    }
}

std::string RequestTarget(const std::string& APath)
{
    std::string out;
    for (std::size_t i = 0; i < APath.size(); ++i) {
        const auto c = static_cast<unsigned char>(APath[i]);
        if (platform::IsCp936LeadByte(c) && i + 1 < APath.size()) {
            AppendEscaped(out, c);
            AppendEscaped(out, static_cast<unsigned char>(APath[++i]));
        } else {
            AppendUrlByte(out, c);
        }
    }
    return out;
}

// Whether AURL starts with AScheme, in any case.
bool HasScheme(const std::string& AURL, std::string_view AScheme)
{
    return platform::SameTextAscii(std::string_view(AURL).substr(0, AScheme.size()), AScheme);
}

[[noreturn]] void BadUrl(const std::string& AURL, const std::string& AWhy)
{
    throw ENetError(TNetFailure::Url, "cannot fetch \"" + PrintableText(AURL) + "\": " + AWhy);
}

// The port of a URL's authority: 1..65535 in decimal digits.
int UrlPort(const std::string& AURL, const std::string& APort)
{
    long value = 0;
    for (const char c : APort) {
        if (c < '0' || c > '9' || value > 65535) {
            BadUrl(AURL, "the port is not a number from 1 to 65535");
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        BadUrl(AURL, "the port is not a number from 1 to 65535");
    }
    return static_cast<int>(value);
}

// --- The request ---------------------------------------------------------

// A header asking for a negative or reversed range would ask for something
// other than a part of the file.
void CheckByteRange(const std::string& AURL, const TIdHTTPRequest& ARequest)
{
    if (ARequest.ContentRangeStart < 0 || ARequest.ContentRangeEnd < 0 ||
        (ARequest.ContentRangeEnd != 0 && ARequest.ContentRangeEnd < ARequest.ContentRangeStart)) {
        BadUrl(AURL, "invalid byte range " + std::to_string(ARequest.ContentRangeStart) + "-" +
                         std::to_string(ARequest.ContentRangeEnd));
    }
}

bool AsksRange(const TIdHTTPRequest& ARequest)
{
    return ARequest.ContentRangeStart != 0 || ARequest.ContentRangeEnd != 0;
}

bool SendsIfRange(const TIdHTTPRequest& ARequest)
{
    return ARequest.ContentRangeStart > 0 && !ARequest.IfRange.empty();
}

void CheckIfRange(const std::string& AURL, const TIdHTTPRequest& ARequest)
{
    if (SendsIfRange(ARequest) && !IsHeaderValue(ARequest.IfRange)) {
        BadUrl(AURL, "the If-Range validator \"" + PrintableText(ARequest.IfRange) + "\" has a control character");
    }
}

std::string BuildGetRequest(const THttpUrl& AUrl, const TIdHTTPRequest& ARequest)
{
    std::string request = "GET " + AUrl.Target + " HTTP/1.1\r\n";
    request += "Host: " + AUrl.Host;
    if (AUrl.Port != (AUrl.Tls ? 443 : 80)) {
        request += ':';
        request += std::to_string(AUrl.Port);
    }
    request += "\r\n";
    request += "Accept: " + ARequest.Accept + "\r\n";
    request += "User-Agent: " + ARequest.UserAgent + "\r\n";
    if (AsksRange(ARequest)) {
        request += "Range: bytes=" + std::to_string(ARequest.ContentRangeStart) + "-" +
                   (ARequest.ContentRangeEnd != 0 ? std::to_string(ARequest.ContentRangeEnd) : std::string()) +
                   "\r\n";
    }
    if (SendsIfRange(ARequest)) {
        request += "If-Range: " + ARequest.IfRange + "\r\n";
    }
    request += "\r\n";
    return request;
}

void SendRequest(TIdIOHandlerSocket& AHandler, const std::string& ARequest, const std::string& AServer)
{
    for (std::size_t sent = 0; sent < ARequest.size();) {
        const std::size_t n = AHandler.Send(ARequest.data() + sent, ARequest.size() - sent);
        if (n == 0) {
            throw ENetError(TNetFailure::Send, "the request could not be sent to " + AServer);
        }
        sent += n;
    }
}

// --- The response --------------------------------------------------------

// The longest body of a refused response (an error page) that is read and
// dropped to keep its connection; a longer one costs more than a new
// connection.
constexpr std::uint64_t kMaxDiscardedBody = 65536;

// The least a transfer must carry: Bytes in any span of WindowMs from the
// request sent. Each wait for the peer is cut where the floor would be
// missed without a byte, and a byte arriving after that point is late: a
// trickle that keeps the read time-out away cannot hold the GET for long.
class TSpeedFloor {
public:
    TSpeedFloor(unsigned ABytes, unsigned AWindowMs, platform::MsClock AClock, const std::string& AServer)
        : FBytes(ABytes), FWindowMs(AWindowMs), FClock(std::move(AClock)), FServer(AServer)
    {
    }

    // The request has gone: the first window opens.
    void Start()
    {
        if (FBytes != 0 && FWindowMs != 0) {
            FReceipts.assign(1, {FClock(), 0});
        }
    }

    bool On() const { return !FReceipts.empty(); }

    // How long the next wait may last; throws when the floor is missed already.
    std::uint64_t MsLeft() const
    {
        const std::uint64_t now = FClock();
        if (now >= Deadline()) {
            Fail();
        }
        return Deadline() - now;
    }

    void Received(std::size_t ACount)
    {
        if (ACount == 0) {
            return;
        }
        const std::uint64_t now = FClock();
        if (now > Deadline()) {
            Fail();
        }
        FTotal += ACount;
        FReceipts.push_back({now, FTotal});
        // Only the receipt that took the total past (total - floor) sets
        // where the floor is missed next; those before it never will again.
        while (FTotal >= FBytes && FReceipts.front().Total <= FTotal - FBytes) {
            FReceipts.pop_front();
        }
    }

    [[noreturn]] void Fail() const
    {
        throw ENetError(TNetFailure::TimedOut, FServer + " sent fewer than " + std::to_string(FBytes) + " bytes in " +
                                                   SecondsText(FWindowMs) + ", below the speed floor");
    }

private:
    struct TReceipt {
        std::uint64_t At;
        std::uint64_t Total;
    };

    // Where the window that starts at the oldest receipt still needed ends.
    std::uint64_t Deadline() const { return FReceipts.front().At + FWindowMs; }

    const std::uint64_t FBytes;
    const unsigned FWindowMs;
    const platform::MsClock FClock;
    const std::string FServer;
    std::uint64_t FTotal = 0;
    std::deque<TReceipt> FReceipts;
};

constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// The response body goes to the caller's sink as the parser hands it over.
// A failing sink stops the parser; its exception is thrown again after.
struct TSinkBody {
    struct value_type {
        TDataSink* Sink = nullptr;
        std::uint64_t Written = 0;
        std::uint64_t Limit = kNoBodyLimit;  // the most bytes taken
        bool OverLimit = false;
        std::exception_ptr Error;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& ABody) : FBody(ABody)
        {
        }

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            std::size_t used = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                if (b.size() > FBody.Limit - FBody.Written) {
                    // Nothing past the limit reaches the sink.
                    FBody.OverLimit = true;
                    ec = boost::beast::errc::make_error_code(boost::beast::errc::file_too_large);
                    return used;
                }
                try {
                    FBody.Sink->Write(b.data(), b.size());
                } catch (...) {
                    FBody.Error = std::current_exception();
                    ec = boost::beast::errc::make_error_code(boost::beast::errc::io_error);
                    return used;
                }
                used += b.size();
                FBody.Written += b.size();
            }
            ec = {};
            return used;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& FBody;
    };
};

// Reads one response from the transport: ReadHeader up to the end of the
// header, so that nothing of an error page reaches the sink, then ReadBody
// into the sink. Every failure is an ENetError naming the server, except the
// sink's own, which passes through unchanged.
class TResponseReader {
public:
    TResponseReader(TIdIOHandlerSocket& AHandler, const std::string& AServer, TDataSink& ASink, std::int64_t ALimit,
                    TSpeedFloor& AFloor, unsigned AReadTimeout)
        : FHandler(AHandler), FServer(AServer), FFloor(AFloor), FReadTimeout(AReadTimeout), FSink(ASink),
          FLimit(ALimit >= 0 ? static_cast<std::uint64_t>(ALimit) : kNoBodyLimit), FBuffer(65536)
    {
        NewParser();
    }

    // The header of the response, past any interim answers: each is a whole
    // message of its own (Beast's parser is done after it), and the response
    // follows on the same stream. A 101 is no interim answer: it would hand
    // the connection to another protocol.
    void ReadHeader()
    {
        for (;;) {
            while (!FParser->is_header_done()) {
                if (Feed() && !FParser->is_header_done()) {
                    Receive();
                }
            }
            if (Status() / 100 != 1 || Status() == 101) {
                return;
            }
            FInterim = StatusLine();
            FHeaderAtInterim = FHeaderBytes;
            NewParser();
        }
    }

    int Status() const { return static_cast<int>(FParser->get().result_int()); }

    // Whether any byte of a response came.
    bool AnyByte() const { return FAnyByte; }

    // Whether the response was read to its exact end on a connection that
    // may carry the next request: HTTP/1.1, no "Connection: close", a body
    // that ended by its length or its last chunk, nothing received behind.
    bool EndedExactly() const
    {
        return FParser->is_done() && FBegin == FEnd && FParser->get().version() == 11 && FParser->keep_alive() &&
               !FParser->need_eof();
    }

    // Reads and drops the body of a response that is not taken, so that the
    // connection can carry the next request; only a final response whose
    // body has a length of at most AMax. True when that ended exactly; any
    // failure only means the connection goes.
    bool Discard(std::uint64_t AMax)
    {
        const auto length = FParser->content_length();
        if (Status() < 200 || FParser->chunked() || (!FParser->is_done() && (!length || *length > AMax))) {
            return false;
        }
        TSinkBody::value_type& body = FParser->get().body();
        body.Sink = &FDrop;
        body.Limit = kNoBodyLimit;
        try {
            ReadBody({});
        } catch (const ENetError&) {
            return false;
        }
        return EndedExactly();
    }

    std::string StatusLine() const
    {
        const auto& m = FParser->get();
        const unsigned v = m.version();
        return "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10) + " " +
               std::to_string(m.result_int()) + (m.reason().empty() ? "" : " ") + std::string(m.reason());
    }

    // A header field's value; empty when the header has none.
    std::string Field(http::field AName) const
    {
        const auto& m = FParser->get();
        const auto it = m.find(AName);
        return it == m.end() ? std::string() : std::string(it->value());
    }

    bool HasField(http::field AName) const { return FParser->get().find(AName) != FParser->get().end(); }

    // The Content-Length of the header, -1 without one.
    std::int64_t ContentLength() const
    {
        const auto length = FParser->content_length();
        return length ? static_cast<std::int64_t>(*length) : -1;
    }

    // The body length the header announces; 0 when it names none, or when no
    // body follows (a 204 may name a length).
    std::int64_t AnnouncedLength() const
    {
        const auto length = FParser->content_length();
        return !FParser->is_done() && length ? static_cast<std::int64_t>(*length) : 0;
    }

    // Fails before the body when the header announces more than the limit
    // leaves after ASkipped bytes of the file (a 206's start).
    void CheckAnnouncedLength(std::int64_t ASkipped)
    {
        std::uint64_t& limit = FParser->get().body().Limit;
        if (limit != kNoBodyLimit && ASkipped > 0) {
            const auto skipped = static_cast<std::uint64_t>(ASkipped);
            if (skipped >= limit) {
                throw ENetError(TNetFailure::TooLarge, "the response of " + FServer + " starts at byte " +
                                                           std::to_string(skipped) + ", past the " +
                                                           std::to_string(limit) + " bytes accepted");
            }
            limit -= skipped;
        }
        const auto length = FParser->content_length();
        if (limit != kNoBodyLimit && !FParser->is_done() && length && *length > limit) {
            throw ENetError(TNetFailure::TooLarge, "the response of " + FServer + " announces " +
                                                       std::to_string(*length) + " bytes, more than the " +
                                                       std::to_string(limit) + " accepted");
        }
    }

    // AProgress(count) after every piece that reached the sink, with the
    // count of body bytes so far; also for the bytes written before a failure.
    void ReadBody(const std::function<void(std::uint64_t)>& AProgress)
    {
        FProgress = &AProgress;
        // The callback lives only for this call.
        const platform::ScopeExit forget([this] { FProgress = nullptr; });
        FInBody = true;
        FParser->eager(true);
        while (!FParser->is_done()) {
            if (Feed() && !FParser->is_done()) {
                Receive();
            }
        }
    }

    // Whether the body ends only where the server closes the connection
    // (neither a length nor chunks).
    bool EndsByClosing() const { return FParser->need_eof(); }

private:
    using TParser = http::response_parser<TSinkBody>;

    // A parser for the next message; the header bytes of those before it
    // count into its limit.
    void NewParser()
    {
        FParser.emplace();
        FParser->get().body().Sink = &FSink;
        FParser->get().body().Limit = FLimit;
        const std::size_t max = TIdHTTP::kMaxHeaderBytes;
        FParser->header_limit(static_cast<std::uint32_t>(FHeaderBytes < max ? max - FHeaderBytes : 0));
        FParser->body_limit(boost::none);
        FParser->eager(false);
    }

    const TSinkBody::value_type& Body() const { return FParser->get().body(); }

    // Puts the buffered bytes into the parser; true when it needs more bytes
    // from the transport to get on.
    bool Feed()
    {
        if (FBegin == FEnd) {
            return true;
        }
        boost::beast::error_code ec;
        const std::size_t used = FParser->put(boost::asio::const_buffer(FBuffer.data() + FBegin, FEnd - FBegin), ec);
        FBegin += used;
        if (!FInBody) {
            FHeaderBytes += used;
        }
        if (Body().Written != FReported) {
            FReported = Body().Written;
            if (FProgress != nullptr && *FProgress) {
                (*FProgress)(FReported);
            }
        }
        if (ec == http::error::need_more) {
            return true;
        }
        if (ec) {
            Fail(ec);
        }
        return used == 0 && (FInBody ? !FParser->is_done() : !FParser->is_header_done());
    }

    // Reads the transport's next bytes behind those still buffered. When the
    // server has closed the connection, that ends a body without a length;
    // anything else is a response cut short.
    void Receive()
    {
        if (FBegin == FEnd) {
            FBegin = FEnd = 0;
        } else if (FBegin > 0) {
            std::memmove(FBuffer.data(), FBuffer.data() + FBegin, FEnd - FBegin);
            FEnd -= FBegin;
            FBegin = 0;
        }
        if (FEnd == FBuffer.size()) {
            // Cannot happen with a header limit below the buffer's size; kept
            // so that a parser wanting more than fits never loops.
            throw ENetError(TNetFailure::Protocol, "the response of " + FServer + " cannot be parsed in 64 KiB");
        }
        const std::size_t n = RecvWithinFloor(FBuffer.data() + FEnd, FBuffer.size() - FEnd);
        if (n > 0) {
            FEnd += n;
            FAnyByte = true;
            return;
        }
        if (!FAnyByte) {
            throw ENetError(TNetFailure::Recv, FServer + " closed the connection without a response");
        }
        if (!FParser->is_header_done()) {
            if (!FInterim.empty() && FHeaderBytes == FHeaderAtInterim && FBegin == FEnd) {
                throw ENetError(TNetFailure::Recv, FServer + " closed the connection after an interim answer (" +
                                                       PrintableText(FInterim) + "), without the response");
            }
            throw ENetError(TNetFailure::Recv, FServer + " closed the connection in the middle of the response header");
        }
        boost::beast::error_code ec;
        FParser->put_eof(ec);
        if (ec == http::error::partial_message) {
            if (FParser->chunked()) {
                throw ENetError(TNetFailure::Recv, FServer + " closed the connection in the middle of the chunked body, after " +
                                                       std::to_string(Body().Written) + " bytes");
            }
            const auto length = FParser->content_length();
            throw ENetError(TNetFailure::Recv, FServer + " closed the connection after " + std::to_string(Body().Written) +
                                                   " of " + std::to_string(length ? *length : 0) + " bytes of the body");
        }
        if (ec) {
            Fail(ec);
        }
    }

    // The transport's next bytes, waiting no longer than the read time-out
    // nor past the point where the speed floor is missed.
    std::size_t RecvWithinFloor(char* AData, std::size_t ASize)
    {
        if (!FFloor.On()) {
            return FHandler.Recv(AData, ASize);
        }
        const std::size_t n =
            RecvBefore(FHandler, AData, ASize, FFloor.MsLeft(), FReadTimeout, [this] { FFloor.Fail(); });
        FFloor.Received(n);
        return n;
    }

    [[noreturn]] void Fail(const boost::beast::error_code& ec)
    {
        if (Body().Error) {
            std::rethrow_exception(Body().Error);
        }
        if (Body().OverLimit) {
            throw ENetError(TNetFailure::TooLarge, "the response body of " + FServer + " grew past the " +
                                                       std::to_string(Body().Limit) + " bytes accepted");
        }
        if (ec == http::error::header_limit) {
            throw ENetError(TNetFailure::Protocol, "the response header of " + FServer + " is longer than " +
                                                       std::to_string(TIdHTTP::kMaxHeaderBytes) + " bytes");
        }
        throw ENetError(TNetFailure::Protocol, "invalid HTTP response from " + FServer + ": " + ec.message());
    }

    struct TDropSink : TDataSink {
        void Write(const void*, std::size_t) override {}
    };

    TIdIOHandlerSocket& FHandler;
    const std::string FServer;
    TDropSink FDrop;
    TSpeedFloor& FFloor;
    const unsigned FReadTimeout;
    TDataSink& FSink;
    const std::uint64_t FLimit;
    std::optional<TParser> FParser;
    std::size_t FHeaderBytes = 0;  // of every header so far, interim answers included
    std::string FInterim;          // the status line of the last interim answer
    std::size_t FHeaderAtInterim = 0;
    std::vector<char> FBuffer;
    std::size_t FBegin = 0;  // the unparsed bytes are FBuffer[FBegin, FEnd)
    std::size_t FEnd = 0;
    bool FAnyByte = false;
    bool FInBody = false;
    std::uint64_t FReported = 0;
    const std::function<void(std::uint64_t)>* FProgress = nullptr;
};

// A decimal number of at most 18 digits (no sign, no blank): below 2^63.
bool ParseCount(std::string_view AText, std::int64_t& AValue)
{
    if (AText.empty() || AText.size() > 18) {
        return false;
    }
    AValue = 0;
    for (const char c : AText) {
        if (c < '0' || c > '9') {
            return false;
        }
        AValue = AValue * 10 + (c - '0');
    }
    return true;
}

struct TContentRange {
    std::int64_t First = 0;
    std::int64_t Last = 0;
    std::int64_t Total = -1;  // "*": not known
};

// "bytes <first>-<last>/<total>" or ".../*", the one form a 206 of a single
// range carries.
bool ParseContentRange(std::string_view AText, TContentRange& ARange)
{
    constexpr std::string_view kUnit = "bytes ";
    if (AText.size() < kUnit.size() || !platform::SameTextAscii(AText.substr(0, kUnit.size()), kUnit)) {
        return false;
    }
    AText.remove_prefix(kUnit.size());
    const std::size_t dash = AText.find('-');
    const std::size_t slash = AText.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    if (!ParseCount(AText.substr(0, dash), ARange.First) ||
        !ParseCount(AText.substr(dash + 1, slash - dash - 1), ARange.Last) || ARange.Last < ARange.First) {
        return false;
    }
    const std::string_view total = AText.substr(slash + 1);
    if (total == "*") {
        ARange.Total = -1;
        return true;
    }
    return ParseCount(total, ARange.Total) && ARange.Last < ARange.Total;
}

// What a resume needs to know of a 2xx response. A 206 that is not the part
// asked for is refused here: written at the asked offset, it would corrupt
// the file.
TIdHTTPResponse ReadResponse(const TResponseReader& AResponse, int AStatus, const TIdHTTPRequest& ARequest,
                             const std::string& AServer)
{
    TIdHTTPResponse out;
    const std::string etag = AResponse.Field(http::field::etag);
    const std::string lastModified = AResponse.Field(http::field::last_modified);
    // A weak ETag may not be sent in If-Range.
    const std::string validator = !etag.empty() && etag[0] == '"' ? etag : lastModified;
    if (IsHeaderValue(validator)) {
        out.Validator = validator;
    }
    if (AStatus == 200) {
        out.InstanceLength = AResponse.ContentLength();
    }
    if (AStatus != 206) {
        return out;
    }
    const std::string answered = AServer + " answered " + AResponse.StatusLine();
    if (!AsksRange(ARequest)) {
        throw ENetError(TNetFailure::Protocol, answered + " to a request for the whole file");
    }
    const std::string text = AResponse.Field(http::field::content_range);
    TContentRange range;
    if (!ParseContentRange(text, range)) {
        throw ENetError(TNetFailure::Protocol,
                        answered + (AResponse.HasField(http::field::content_range)
                                        ? " with an invalid Content-Range \"" + PrintableText(text) + "\""
                                        : " without a Content-Range"));
    }
    if (range.First != ARequest.ContentRangeStart) {
        throw ENetError(TNetFailure::Protocol, answered + " from byte " + std::to_string(range.First) +
                                                   " to a request from byte " +
                                                   std::to_string(ARequest.ContentRangeStart));
    }
    const std::int64_t length = AResponse.ContentLength();
    if (length >= 0 && length != range.Last - range.First + 1) {
        throw ENetError(TNetFailure::Protocol, answered + " whose Content-Range \"" + PrintableText(text) +
                                                   "\" does not match its Content-Length " + std::to_string(length));
    }
    out.RangeStart = range.First;
    out.InstanceLength = range.Total;
    return out;
}

// The body into the sink between the work events: begin once with the
// expected total, work after every piece, end once, also when the body
// fails after begin. A part counts from where it starts in the whole file,
// so that a resumed download shows its progress on the whole.
void ReadBodyWithWorkEvents(TResponseReader& AResponse, int AStatus, const TIdHTTPResponse& AInfo,
                            const TWorkBeginEvent& ABegin, const TWorkEvent& AWork, const TWorkEndEvent& AEnd)
{
    const std::int64_t offset = AStatus == 206 ? AInfo.RangeStart : 0;
    std::int64_t total = AResponse.AnnouncedLength();
    if (AStatus == 206) {
        total = AInfo.InstanceLength >= 0 ? AInfo.InstanceLength : (total > 0 ? offset + total : 0);
    }
    if (ABegin) {
        ABegin(wmRead, total);
    }
    platform::ScopeExit endOnFailure([&AEnd] {
        try {
            if (AEnd) {
                AEnd(wmRead);
            }
        } catch (...) {
            // The failure already on its way is the one to report.
        }
    });
    AResponse.ReadBody([&AWork, offset](std::uint64_t ACount) {
        if (AWork) {
            AWork(wmRead, offset + static_cast<std::int64_t>(ACount));
        }
    });
    endOnFailure.Release();
    if (AEnd) {
        AEnd(wmRead);
    }
}

}  // namespace

bool IsHeaderValue(const std::string& AValue)
{
    return std::none_of(AValue.begin(), AValue.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

THttpUrl ParseHttpUrl(const std::string& AURL)
{
    const std::string url = ForwardSlashes(AURL);
    THttpUrl out;
    out.Tls = HasScheme(url, "https://");
    if (!out.Tls && !HasScheme(url, "http://")) {
        BadUrl(AURL, "only http:// and https:// URLs can be fetched");
    }
    out.Port = out.Tls ? 443 : 80;
    const std::size_t kSchemeLen = out.Tls ? 8 : 7;
    // Where JoinDownloadUrl sees the host end, so that no relative path joined
    // to an address can lengthen its host.
    const std::size_t authorityEnd = url.find_first_of("/?#", kSchemeLen);
    const std::string authority = url.substr(kSchemeLen, authorityEnd == std::string::npos ? std::string::npos
                                                                                          : authorityEnd - kSchemeLen);
    if (authority.find('@') != std::string::npos) {
        BadUrl(AURL, "a user name in the URL is not supported");
    }
    if (authority.find('[') != std::string::npos) {
        BadUrl(AURL, "IPv6 addresses are not supported");
    }
    const std::size_t colon = authority.rfind(':');
    out.Host = authority.substr(0, colon);
    if (colon != std::string::npos && colon + 1 < authority.size()) {
        out.Port = UrlPort(AURL, authority.substr(colon + 1));
    }
    if (out.Host.empty()) {
        BadUrl(AURL, "no host name");
    }
    for (const char c : out.Host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            BadUrl(AURL, "the host name has a blank or a control character");
        }
    }
    std::string path = authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd);
    if (path.empty() || path[0] != '/') {
        path = "/" + path;
    }
    out.Target = RequestTarget(path);
    return out;
}

std::string JoinDownloadUrl(const std::string& ABase, const std::string& ARelative)
{
    const std::string base = ForwardSlashes(ABase);
    const std::size_t scheme = base.find("://");
    if (scheme == std::string::npos) {
        return ABase + ARelative;  // no URL ParseHttpUrl takes
    }
    for (std::size_t i = scheme + 3; i < base.size(); ++i) {
        const auto c = static_cast<unsigned char>(base[i]);
        if (platform::IsCp936LeadByte(c) && i + 1 < base.size()) {
            ++i;
        } else if (c == '/' || c == '?' || c == '#') {
            return ABase + ARelative;  // the host has ended
        }
    }
    return ABase + "/" + ARelative;
}

std::optional<std::string> Utf8UrlPath(const std::string& APath)
{
    const std::string path = ForwardSlashes(APath);
    if (std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    const std::optional<std::string> utf8 = platform::Utf8FromCp936(path);
    if (!utf8) {
        return std::nullopt;
    }
    std::string out;
    for (const char c : *utf8) {
        AppendUrlByte(out, static_cast<unsigned char>(c));
    }
    return out;
}

TIdHTTP::TIdHTTP() = default;

TIdHTTP::~TIdHTTP()
{
    Disconnect();
}

bool TIdHTTP::Connected() const
{
    return FActive != nullptr && FActive->Connected();
}

void TIdHTTP::Disconnect()
{
    // A handler that has ended closed its connection itself.
    if (FKept != nullptr && !FKeptLife.expired()) {
        FKept->Close();
    }
    FKept = nullptr;
    FKeptLife.reset();
}

namespace {

// What a kept connection was opened for: the target, the scheme, and the
// proxy settings it went through.
std::string PeerOf(const THttpUrl& AUrl, const TIdIOHandlerSocket& AHandler)
{
    std::string peer = (AUrl.Tls ? "https://" : "http://") + AUrl.Host + ":" + std::to_string(AUrl.Port);
    if (const TIdSocksInfo* socks = AHandler.SocksInfo) {
        peer += '\n' + std::to_string(socks->Version) + '\n' + socks->Host + '\n' + std::to_string(socks->Port) + '\n' +
                std::to_string(socks->Authentication) + '\n' + socks->Username + '\n' + socks->Password;
    }
    return peer;
}

}  // namespace

TIdIOHandlerSocket& TIdHTTP::Handler()
{
    if (IOHandler != nullptr) {
        return *IOHandler;
    }
    if (FOwnHandler == nullptr) {
        FOwnHandler = std::make_unique<TIdIOHandlerSocket>();
    }
    return *FOwnHandler;
}

void TIdHTTP::Get(const std::string& AURL, TDataSink& ASink)
{
    FResponseText.clear();
    FResponseCode = 0;
    Response = TIdHTTPResponse();
    const THttpUrl url = ParseHttpUrl(AURL);
    CheckByteRange(AURL, Request);
    CheckIfRange(AURL, Request);
    const std::string request = BuildGetRequest(url, Request);
    const std::string server = url.Host + ":" + std::to_string(url.Port);

    TIdIOHandlerSocket& handler = Handler();
    const std::string peer = PeerOf(url, handler);
    const bool reuse = FKept == &handler && !FKeptLife.expired() && FKeptPeer == peer && handler.Connected();
    if (!reuse) {
        Disconnect();
    }
    FKept = nullptr;  // kept again only when this response ends exactly
    FKeptLife.reset();
    handler.Timeouts.ConnectMs = ConnectTimeout;
    handler.Timeouts.OpenMs = OpenTimeout;
    handler.Timeouts.ReadMs = ReadTimeout;
    handler.OpenClock = SpeedClock;
    FActive = &handler;
    bool keep = false;
    const platform::ScopeExit done([this, &handler, &keep, &peer] {
        if (keep) {
            FKept = &handler;
            FKeptLife = handler.Life();
            FKeptPeer = peer;
        } else {
            handler.Close();
        }
        FActive = nullptr;
    });

    std::optional<TSpeedFloor> floor;
    std::optional<TResponseReader> reader;
    for (bool fresh = !reuse;; fresh = true) {
        if (fresh) {
            handler.Open(url.Host, url.Port);
            if (url.Tls) {
                handler.StartTls(url.Host, url.Port);
            }
        }
        reader.reset();
        floor.emplace(MinSpeedBytes, MinSpeedWindowMs, SpeedClock, server);
        reader.emplace(handler, server, ASink, Request.MaxContentLength, *floor, ReadTimeout);
        try {
            handler.SetReadTimeout(ReadTimeout);
            SendRequest(handler, request, server);
            floor->Start();
            reader->ReadHeader();
            break;
        } catch (const ENetError& e) {
            // A kept connection that the server closed while it was idle
            // fails before any byte of a reply: the request goes once more,
            // on a new connection. A silent one has had its time.
            if (fresh || reader->AnyByte() || e.Failure() == TNetFailure::TimedOut) {
                throw;
            }
        }
        handler.Close();
    }
    TResponseReader& response = *reader;
    FResponseCode = response.Status();
    FResponseText = response.StatusLine();
    if (FResponseCode < 200 || FResponseCode > 299) {
        keep = response.Discard(kMaxDiscardedBody);
        throw EHttpStatusError(FResponseCode, FResponseText);
    }
    if (url.Tls && response.EndsByClosing()) {
        // Schannel may never report the server's close_notify: over TLS the
        // close that would end this body cannot be told from a cut.
        throw ENetError(TNetFailure::Protocol, "the response of " + server +
                                                   " has no Content-Length and is not chunked: over TLS its end "
                                                   "cannot be told from a cut connection");
    }
    Response = ReadResponse(response, FResponseCode, Request, server);
    response.CheckAnnouncedLength(Response.RangeStart);
    ASink.Begin(FResponseCode, Response);
    ReadBodyWithWorkEvents(response, FResponseCode, Response, OnWorkBegin, OnWork, OnWorkEnd);
    keep = response.EndedExactly();
}
