// A small HTTP/1.1 file server on 127.0.0.1 for the engine's tests, in the
// test process: each path has a canned answer (a body, a body cut short
// after its header announced more or held silent after it, a status; with a
// validator and byte ranges when asked), or a sequence of them taken one per
// request, the last one staying. Every request's target and head are
// recorded in arrival order, and anything else gets 404. One connection at a
// time, closed after each response. Test code only, so it speaks the
// system's socket API directly.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TTestHttpServer {
public:
    struct TAnswer {
        // A constructor, not an aggregate: tables of aggregates holding a
        // string trip a false -Wmaybe-uninitialized in GCC 12's optimiser.
        TAnswer(std::string ABody = {}, int AStatus = 200, long ACutAfter = -1)
            : Body(std::move(ABody)), Status(AStatus), CutAfter(ACutAfter)
        {
        }
        std::string Body;
        int Status = 200;
        // Bytes of Body sent before the connection is closed; the header
        // still announces the whole length. Negative: all of it.
        long CutAfter = -1;
        // Sent as the ETag ("" none); an If-Range of another value gets the
        // whole body with 200.
        std::string ETag;
        // "Range: bytes=N-" is answered with 206 from N + RangeShift (416
        // from the end on); without Ranges a range is ignored (200).
        bool Ranges = false;
        long RangeShift = 0;
        // After what is sent, the connection stays open and silent until
        // the server ends (the server goes on with the next connection).
        bool Stall = false;

        TAnswer& WithETag(std::string AETag)
        {
            ETag = std::move(AETag);
            return *this;
        }
        TAnswer& WithRanges(long AShift = 0)
        {
            Ranges = true;
            RangeShift = AShift;
            return *this;
        }
        TAnswer& WithCut(long ABytes)
        {
            CutAfter = ABytes;
            return *this;
        }
        TAnswer& WithStall()
        {
            Stall = true;
            return *this;
        }
    };

    TTestHttpServer()
    {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        FListen = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FListen == kNone || ::bind(FListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FListen, 16) != 0) {
            throw std::runtime_error("test HTTP server cannot listen");
        }
        socklen_t len = sizeof sin;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&sin), &len);
        FPort = ntohs(sin.sin_port);
        FThread = std::thread([this] { Serve(); });
    }

    ~TTestHttpServer()
    {
        FStop = true;
        FThread.join();
        for (const TSock held : FHeld) {
            Close(held);
        }
        Close(FListen);
    }

    TTestHttpServer(const TTestHttpServer&) = delete;
    TTestHttpServer& operator=(const TTestHttpServer&) = delete;

    int Port() const { return FPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

    // APath as the request line carries it, without the leading "/".
    void Set(const std::string& APath, const TAnswer& AAnswer) { Set(APath, std::vector<TAnswer>{AAnswer}); }
    // One answer per request, in order; the last one answers the rest.
    void Set(const std::string& APath, const std::vector<TAnswer>& AAnswers)
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FAnswers[APath] = AAnswers;
    }
    void Set(const std::string& APath, const std::string& ABody) { Set(APath, TAnswer{ABody}); }

    // Request targets so far, without the leading "/".
    std::vector<std::string> Requests()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FRequests;
    }
    // The heads of those requests (request line and headers).
    std::vector<std::string> Heads()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FHeads;
    }
    void ClearRequests()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FRequests.clear();
        FHeads.clear();
    }
    // The value of header AName in AHead ("" when it is not there).
    static std::string Header(const std::string& AHead, const std::string& AName)
    {
        const std::size_t at = AHead.find("\r\n" + AName + ": ");
        if (at == std::string::npos) {
            return {};
        }
        const std::size_t start = at + AName.size() + 4;
        return AHead.substr(start, AHead.find("\r\n", start) - start);
    }

private:
#ifdef _WIN32
    using TSock = SOCKET;
    static constexpr TSock kNone = INVALID_SOCKET;
    static void Close(TSock s) { ::closesocket(s); }
#else
    using TSock = int;
    static constexpr TSock kNone = -1;
    static void Close(TSock s) { ::close(s); }
#endif

    void Serve()
    {
        while (!FStop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(FListen, &set);
            timeval tv{0, 50000};
            if (::select(static_cast<int>(FListen) + 1, &set, nullptr, nullptr, &tv) <= 0) {
                continue;
            }
            const TSock conn = ::accept(FListen, nullptr, nullptr);
            if (conn == kNone) {
                continue;
            }
            if (Answer(conn)) {
                FHeld.push_back(conn);
            } else {
                Close(conn);
            }
        }
    }

    // True when the connection is to be held open.
    bool Answer(TSock AConn)
    {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = static_cast<int>(::recv(AConn, buf, sizeof buf, 0));
            if (n <= 0) {
                return false;
            }
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        const std::string path = target.empty() ? target : target.substr(1);
        TAnswer answer{"", 404};
        {
            const std::lock_guard<std::mutex> lock(FMutex);
            FRequests.push_back(path);
            FHeads.push_back(request.substr(0, request.find("\r\n\r\n") + 2));
            const auto found = FAnswers.find(path);
            if (found != FAnswers.end() && !found->second.empty()) {
                answer = found->second.front();
                if (found->second.size() > 1) {
                    found->second.erase(found->second.begin());
                }
            }
        }
        int status = answer.Status;
        std::string body = answer.Body;
        std::string extra;
        if (!answer.ETag.empty()) {
            extra += "ETag: " + answer.ETag + "\r\n";
        }
        const std::string range = Header(request, "Range");
        const std::string ifRange = Header(request, "If-Range");
        if (status == 200 && answer.Ranges && range.rfind("bytes=", 0) == 0 &&
            (ifRange.empty() || ifRange == answer.ETag)) {
            const long from = std::stol(range.substr(6)) + answer.RangeShift;
            if (from >= static_cast<long>(body.size())) {
                status = 416;
                extra += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
                body.clear();
            } else {
                status = 206;
                extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                         std::to_string(body.size()) + "\r\n";
                body = body.substr(static_cast<std::size_t>(from));
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                           "Connection: close\r\n\r\n";
        if (answer.CutAfter >= 0 && static_cast<std::size_t>(answer.CutAfter) < body.size()) {
            body.resize(static_cast<std::size_t>(answer.CutAfter));
        }
        Send(AConn, head + body);
        return answer.Stall;
    }

    static const char* Reason(int AStatus)
    {
        switch (AStatus) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Not Found";
        }
    }

    static void Send(TSock AConn, const std::string& AData)
    {
        std::size_t sent = 0;
        while (sent < AData.size()) {
            const int n = static_cast<int>(::send(AConn, AData.data() + sent, static_cast<int>(AData.size() - sent), 0));
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    TSock FListen = kNone;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::map<std::string, std::vector<TAnswer>> FAnswers;
    std::vector<std::string> FRequests;
    std::vector<std::string> FHeads;
    std::vector<TSock> FHeld;
    std::thread FThread;
};
