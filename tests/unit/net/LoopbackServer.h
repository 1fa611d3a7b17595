// A one-connection TCP server on 127.0.0.1 for the socket tests: it accepts
// once on a port the system chooses and runs a script on the connection in
// its own thread. Test code only, so it speaks the system's API directly.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using TRawSocket = SOCKET;
inline void CloseRaw(TRawSocket s) { closesocket(s); }
constexpr TRawSocket kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using TRawSocket = int;
inline void CloseRaw(TRawSocket s) { ::close(s); }
constexpr TRawSocket kNoSocket = -1;
#endif

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

class TLoopbackServer {
public:
    // What the server does with the accepted connection.
    using TScript = std::function<void(TLoopbackServer& AServer)>;

    // Backlog 0 and no accept: later connections are left waiting.
    explicit TLoopbackServer(TScript AScript, bool AAccept = true) : FScript(std::move(AScript))
    {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        FListen = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = 0;
        if (FListen == kNoSocket || ::bind(FListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FListen, AAccept ? 4 : 0) != 0) {
            throw std::runtime_error("test server cannot listen");
        }
        socklen_t len = sizeof sin;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&sin), &len);
        FPort = ntohs(sin.sin_port);
        if (AAccept) {
            FThread = std::thread([this] {
                FConn = ::accept(FListen, nullptr, nullptr);
                if (FConn != kNoSocket) {
                    FScript(*this);
                }
            });
        }
    }

    ~TLoopbackServer()
    {
        if (FThread.joinable()) {
            FThread.join();
        }
        if (FConn != kNoSocket) {
            CloseRaw(FConn);
        }
        CloseRaw(FListen);
    }

    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    int Port() const { return FPort; }

    // For the script: read until the text has come (or the peer closed).
    std::string ReadUntil(const std::string& AEnd)
    {
        std::string got;
        char buf[4096];
        while (got.find(AEnd) == std::string::npos) {
            const int n = static_cast<int>(::recv(FConn, buf, sizeof buf, 0));
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Reads until the peer closes; returns the count.
    std::size_t Drain()
    {
        std::size_t total = 0;
        char buf[4096];
        for (int n; (n = static_cast<int>(::recv(FConn, buf, sizeof buf, 0))) > 0;) {
            total += static_cast<std::size_t>(n);
        }
        return total;
    }

    void Write(const std::string& AData)
    {
        std::size_t sent = 0;
        while (sent < AData.size()) {
            const int n = static_cast<int>(::send(FConn, AData.data() + sent, static_cast<int>(AData.size() - sent), 0));
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void CloseConnection()
    {
        if (FConn != kNoSocket) {
            CloseRaw(FConn);
            FConn = kNoSocket;
        }
    }

private:
    TScript FScript;
    TRawSocket FListen = kNoSocket;
    TRawSocket FConn = kNoSocket;
    int FPort = 0;
    std::thread FThread;
};
