// The only unit that sees Boost.Beast: its response parser is fed by hand
// from the transport, a buffer at a time.
#include "uHttpClient.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace http = boost::beast::http;

namespace {

bool IsLeadByte(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

// "\" to "/" outside double-byte characters.
std::string ForwardSlashes(const std::string& AURL)
{
    std::string out = AURL;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (IsLeadByte(static_cast<unsigned char>(out[i])) && i + 1 < out.size()) {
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
std::string RequestTarget(const std::string& APath)
{
    std::string out;
    for (std::size_t i = 0; i < APath.size(); ++i) {
        const auto c = static_cast<unsigned char>(APath[i]);
        if (IsLeadByte(c) && i + 1 < APath.size()) {
            AppendEscaped(out, c);
            AppendEscaped(out, static_cast<unsigned char>(APath[++i]));
        } else if (c <= 0x20 || c >= 0x7F) {
            AppendEscaped(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether AURL starts with AScheme (lower case), in any case.
bool HasScheme(const std::string& AURL, const char* AScheme)
{
    std::size_t i = 0;
    for (; AScheme[i] != '\0'; ++i) {
        if (i >= AURL.size()) {
            return false;
        }
        const char c = AURL[i] >= 'A' && AURL[i] <= 'Z' ? static_cast<char>(AURL[i] - 'A' + 'a') : AURL[i];
        if (c != AScheme[i]) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void BadUrl(const std::string& AURL, const std::string& AWhy)
{
    throw ENetError(TNetFailure::Url, "cannot fetch \"" + PrintableText(AURL) + "\": " + AWhy);
}

// The response body goes to the caller's sink as the parser hands it over.
// A failing sink stops the parser; its exception is thrown again after.
struct TSinkBody {
    struct value_type {
        TDataSink* Sink = nullptr;
        std::uint64_t Written = 0;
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

std::string StatusLine(const http::response_parser<TSinkBody>& AParser)
{
    const auto& m = AParser.get();
    const unsigned v = m.version();
    return "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10) + " " + std::to_string(m.result_int()) +
           (m.reason().empty() ? "" : " ") + std::string(m.reason());
}

// Fires OnWorkEnd once begin has been fired, also when the GET fails.
class TWorkScope {
public:
    explicit TWorkScope(const TWorkEndEvent& AEnd) : FEnd(AEnd) {}
    ~TWorkScope()
    {
        if (FBegun && FEnd) {
            try {
                FEnd(wmRead);
            } catch (...) {
                // The failure already on its way is the one to report.
            }
        }
    }
    TWorkScope(const TWorkScope&) = delete;
    TWorkScope& operator=(const TWorkScope&) = delete;
    void Begun() { FBegun = true; }
    void End()
    {
        FBegun = false;
        if (FEnd) {
            FEnd(wmRead);
        }
    }

private:
    const TWorkEndEvent& FEnd;
    bool FBegun = false;
};

// Closes the handler's connection when the GET leaves, however it leaves.
class TConnectionScope {
public:
    TConnectionScope(TIdIOHandlerSocket& AHandler, TIdIOHandlerSocket*& AActive) : FHandler(AHandler), FActive(AActive)
    {
        FActive = &FHandler;
    }
    ~TConnectionScope()
    {
        FHandler.Close();
        FActive = nullptr;
    }
    TConnectionScope(const TConnectionScope&) = delete;
    TConnectionScope& operator=(const TConnectionScope&) = delete;

private:
    TIdIOHandlerSocket& FHandler;
    TIdIOHandlerSocket*& FActive;
};

}  // namespace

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
        const std::string port = authority.substr(colon + 1);
        long value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 65535) {
                BadUrl(AURL, "the port is not a number from 1 to 65535");
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            BadUrl(AURL, "the port is not a number from 1 to 65535");
        }
        out.Port = static_cast<int>(value);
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
        if (IsLeadByte(c) && i + 1 < base.size()) {
            ++i;
        } else if (c == '/' || c == '?' || c == '#') {
            return ABase + ARelative;  // the host has ended
        }
    }
    return ABase + "/" + ARelative;
}

TIdHTTP::TIdHTTP() = default;

TIdHTTP::~TIdHTTP() = default;

bool TIdHTTP::Connected() const
{
    return FActive != nullptr && FActive->Connected();
}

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
    const THttpUrl url = ParseHttpUrl(AURL);
    if (Request.ContentRangeStart < 0 || Request.ContentRangeEnd < 0 ||
        (Request.ContentRangeEnd != 0 && Request.ContentRangeEnd < Request.ContentRangeStart)) {
        // Such a header would ask for something other than a part of the file.
        throw ENetError(TNetFailure::Url, "cannot fetch \"" + PrintableText(AURL) + "\": invalid byte range " +
                                              std::to_string(Request.ContentRangeStart) + "-" +
                                              std::to_string(Request.ContentRangeEnd));
    }
    const std::string server = url.Host + ":" + std::to_string(url.Port);

    std::string request = "GET " + url.Target + " HTTP/1.1\r\n";
    request += "Host: " + url.Host;
    if (url.Port != (url.Tls ? 443 : 80)) {
        request += ':';
        request += std::to_string(url.Port);
    }
    request += "\r\n";
    request += "Accept: " + Request.Accept + "\r\n";
    request += "User-Agent: " + Request.UserAgent + "\r\n";
    if (Request.ContentRangeStart != 0 || Request.ContentRangeEnd != 0) {
        request += "Range: bytes=" + std::to_string(Request.ContentRangeStart) + "-" +
                   (Request.ContentRangeEnd != 0 ? std::to_string(Request.ContentRangeEnd) : std::string()) + "\r\n";
    }
    request += "\r\n";

    TIdIOHandlerSocket& handler = Handler();
    handler.Timeouts.ConnectMs = ConnectTimeout;
    handler.Timeouts.ReadMs = ReadTimeout;
    TConnectionScope connection(handler, FActive);
    handler.Open(url.Host, url.Port);
    if (url.Tls) {
        handler.StartTls(url.Host, url.Port);
    }

    for (std::size_t sent = 0; sent < request.size();) {
        const std::size_t n = handler.Send(request.data() + sent, request.size() - sent);
        if (n == 0) {
            throw ENetError(TNetFailure::Send, "the request could not be sent to " + server);
        }
        sent += n;
    }

    http::response_parser<TSinkBody> parser;
    parser.get().body().Sink = &ASink;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    // The header alone first: an error page must not reach the sink.
    parser.eager(false);

    TWorkScope work(OnWorkEnd);
    bool headerSeen = false;
    bool anyByte = false;
    std::uint64_t reported = 0;
    std::vector<char> buffer(65536);
    std::size_t begin = 0;
    std::size_t end = 0;
    const auto& body = parser.get().body();

    auto fail = [&](const boost::beast::error_code& ec) {
        if (body.Error) {
            std::rethrow_exception(body.Error);
        }
        if (ec == http::error::header_limit) {
            throw ENetError(TNetFailure::Protocol, "the response header of " + server + " is longer than " +
                                                       std::to_string(kMaxHeaderBytes) + " bytes");
        }
        throw ENetError(TNetFailure::Protocol, "invalid HTTP response from " + server + ": " + ec.message());
    };

    while (!parser.is_done()) {
        bool needMore = begin == end;
        if (!needMore) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data() + begin, end - begin), ec);
            begin += used;
            // Bytes that reached the sink are reported, also before a failure.
            if (body.Written != reported) {
                reported = body.Written;
                if (OnWork) {
                    OnWork(wmRead, static_cast<std::int64_t>(reported));
                }
            }
            if (ec == http::error::need_more) {
                needMore = true;
            } else if (ec) {
                fail(ec);
            } else if (used == 0 && !parser.is_done() && parser.is_header_done() == headerSeen) {
                needMore = true;
            }
            if (!headerSeen && parser.is_header_done()) {
                headerSeen = true;
                FResponseCode = static_cast<int>(parser.get().result_int());
                FResponseText = StatusLine(parser);
                if (FResponseCode < 200 || FResponseCode > 299) {
                    throw EHttpStatusError(FResponseCode, FResponseText);
                }
                // A 204 may name a length, but has no body to read.
                const auto length = parser.content_length();
                const bool bodyFollows = !parser.is_done() && length;
                if (OnWorkBegin) {
                    OnWorkBegin(wmRead, bodyFollows ? static_cast<std::int64_t>(*length) : 0);
                }
                work.Begun();
                parser.eager(true);
            }
        }
        if (!needMore || parser.is_done()) {
            continue;
        }

        if (begin == end) {
            begin = end = 0;
        } else if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == buffer.size()) {
            // Cannot happen with a header limit below the buffer's size; kept
            // so that a parser wanting more than fits never loops.
            throw ENetError(TNetFailure::Protocol, "the response of " + server + " cannot be parsed in 64 KiB");
        }
        const std::size_t n = handler.Recv(buffer.data() + end, buffer.size() - end);
        if (n > 0) {
            end += n;
            anyByte = true;
            continue;
        }

        // The server closed the connection: the end of a body without a
        // length, or a response cut short.
        if (!anyByte) {
            throw ENetError(TNetFailure::Recv, server + " closed the connection without a response");
        }
        if (!parser.is_header_done()) {
            throw ENetError(TNetFailure::Recv, server + " closed the connection in the middle of the response header");
        }
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec == http::error::partial_message) {
            const auto length = parser.content_length();
            if (parser.chunked()) {
                throw ENetError(TNetFailure::Recv, server + " closed the connection in the middle of the chunked body, after " +
                                                       std::to_string(body.Written) + " bytes");
            }
            throw ENetError(TNetFailure::Recv, server + " closed the connection after " + std::to_string(body.Written) +
                                                   " of " + std::to_string(length ? *length : 0) + " bytes of the body");
        }
        if (ec) {
            fail(ec);
        }
    }
    work.End();
}
