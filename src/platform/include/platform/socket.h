// Blocking IPv4 TCP connections in which every wait has a limit: the connect,
// and each send or receive that has to wait for the peer. Winsock in the
// Windows build, BSD sockets natively. The core sees only this interface.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scoped.h"

namespace platform {

// A failed network operation; the message names the peer and the cause.
class SocketError : public std::runtime_error {
public:
    enum class Kind {
        Resolve,   // the host name gave no address
        Connect,   // no connection could be opened
        TimedOut,  // the peer did not answer within the time allowed
        Send,
        Receive,
    };
    SocketError(Kind kind, const std::string& what, long code)
        : std::runtime_error(what), kind_(kind), code_(code)
    {
    }
    Kind GetKind() const { return kind_; }
    long Code() const { return code_; }  // errno / WSA error, 0 when none

private:
    Kind kind_;
    long code_;
};

using Ipv4Address = std::array<std::uint8_t, 4>;

// The IPv4 addresses of a host name or dotted address, in the resolver's
// order. Throws SocketError (Resolve) when there is none.
std::vector<Ipv4Address> ResolveIpv4(const std::string& host);

// Closes a socket (a SOCKET on Windows, a descriptor natively).
struct SocketClose {
    static constexpr std::intptr_t Invalid() { return -1; }
    void operator()(std::intptr_t handle) const noexcept;
};

// One TCP connection; owns its socket and closes it when destroyed. Moving is
// allowed, copying is not.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects to its first address that accepts; the whole
    // attempt takes at most timeoutMs. Throws SocketError.
    static TcpSocket Connect(const std::string& host, std::uint16_t port, unsigned timeoutMs);

    // Sends every byte; each wait for room in the system's buffer lasts at
    // most idleMs. Throws SocketError.
    void SendAll(const void* data, std::size_t size, unsigned idleMs);

    // Receives between 1 and size bytes, or returns 0 when the peer has closed
    // the connection. Waits at most idleMs for the first byte. Throws
    // SocketError (TimedOut when nothing came in time).
    std::size_t Receive(void* data, std::size_t size, unsigned idleMs);

    bool IsOpen() const;
    void Close();

    // "host:port" as given to Connect, for messages.
    const std::string& PeerName() const { return peer_; }

private:
    Scoped<std::intptr_t, SocketClose> handle_;
    std::string peer_;
#ifdef _WIN32
    // Under Wine every recv() is a round trip to its server: once a
    // connection has carried a long body, a small read takes what the
    // system holds, up to this buffer, and the rest is handed out from here.
    std::unique_ptr<char[]> ahead_;
    std::size_t aheadBegin_ = 0;
    std::size_t aheadEnd_ = 0;
    std::uint64_t received_ = 0;
    std::size_t ReceiveSome(void* data, std::size_t size, unsigned idleMs);
#else
    // Bytes received since the last send: the start of an answer is
    // acknowledged at once (see Receive), a long body as the system likes.
    std::uint64_t sinceSend_ = 0;
#endif
};

}  // namespace platform
