// A small HTTP/1.1 file server on 127.0.0.1 for the engine's tests, in the
// test process: each path has a canned answer (a body, a body cut short
// after its header announced more, or a status), every request's target is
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
        Close(FListen);
    }

    TTestHttpServer(const TTestHttpServer&) = delete;
    TTestHttpServer& operator=(const TTestHttpServer&) = delete;

    int Port() const { return FPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

    // APath as the request line carries it, without the leading "/".
    void Set(const std::string& APath, const TAnswer& AAnswer)
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FAnswers[APath] = AAnswer;
    }
    void Set(const std::string& APath, const std::string& ABody) { Set(APath, TAnswer{ABody}); }

    // Request targets so far, without the leading "/".
    std::vector<std::string> Requests()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FRequests;
    }
    void ClearRequests()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FRequests.clear();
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
            Answer(conn);
            Close(conn);
        }
    }

    void Answer(TSock AConn)
    {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = static_cast<int>(::recv(AConn, buf, sizeof buf, 0));
            if (n <= 0) {
                return;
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
            const auto found = FAnswers.find(path);
            if (found != FAnswers.end()) {
                answer = found->second;
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(answer.Status) + (answer.Status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Length: " + std::to_string(answer.Body.size()) +
                           "\r\nConnection: close\r\n\r\n";
        const std::string body =
            answer.CutAfter < 0 ? answer.Body : answer.Body.substr(0, static_cast<std::size_t>(answer.CutAfter));
        Send(AConn, head + body);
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
    std::map<std::string, TAnswer> FAnswers;
    std::vector<std::string> FRequests;
    std::thread FThread;
};
