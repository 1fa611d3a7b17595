// Winsock. The socket is non-blocking from the start, so that every wait goes
// through select() with a limit; a call that can go on at once costs no extra
// system call. Plain blocking calls keep Wine's loopback transfers fast, which
// is why no asynchronous layer sits here.
#include "platform/socket.h"

#include "../portable/internal.h"
#include "error_text.h"
#include "platform/pump.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>

namespace platform {

namespace {

// <chrono> cannot be compiled with a GB2312 execution character set (its
// "\u00b5s" literal), so the tick count is read directly, in ms.
using TimePoint = unsigned long long;

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

// Winsock is started once for the process and left to the system at exit.
void StartWinsock()
{
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        throw SocketError(SocketError::Kind::Connect, "Winsock could not be started (" + std::to_string(started) + ")",
                          started);
    }
}

std::string Seconds(unsigned ms)
{
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

// The system's text for a Winsock code (in the ANSI code page), and the code.
std::string SocketErrorText(long code)
{
    const std::string text = win32::SystemMessage(static_cast<DWORD>(code));
    return (text.empty() ? "error" : text) + " (" + std::to_string(code) + ")";
}

// Waits until the socket is readable (or writable) before the deadline; false
// when the deadline passed first. Errors count as ready: the next call
// reports them.
bool SelectUntil(SOCKET s, bool write, TimePoint deadline)
{
    for (;;) {
        const TimePoint now = GetTickCount64();
        if (now >= deadline) {
            return false;
        }
        const TimePoint left = deadline - now;
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval tv;
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>(left % 1000) * 1000;
        const int rc = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
        if (rc != 0) {
            return true;
        }
    }
}

// The same for at most leftMs of waiting (reduced by the time waited), in
// slices with the thread's pump between them.
bool WaitFor(SOCKET s, bool write, unsigned& leftMs)
{
    return WaitPumped([s, write](unsigned sliceMs) { return SelectUntil(s, write, GetTickCount64() + sliceMs); },
                      leftMs);
}

struct AddressListClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

SOCKET NewSocket()
{
    // Not inherited by programs the updater starts.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return s;
}

SOCKET AsSocket(std::intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

}  // namespace

void SocketClose::operator()(std::intptr_t handle) const noexcept { closesocket(AsSocket(handle)); }

std::vector<Ipv4Address> detail::LookupIpv4(const std::string& host)
{
    StartWinsock();
    if (host.empty()) {
        throw SocketError(SocketError::Kind::Resolve, "cannot resolve an empty host name", 0);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        throw SocketError(SocketError::Kind::Resolve, "cannot resolve \"" + host + "\": " + SocketErrorText(rc), rc);
    }
    const Scoped<addrinfo*, AddressListClose> owned(list);
    std::vector<Ipv4Address> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in sin;
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        Ipv4Address ip;
        std::memcpy(ip.data(), &sin.sin_addr.s_addr, 4);
        bool seen = false;
        for (const auto& o : out) {
            seen = seen || o == ip;
        }
        if (!seen) {
            out.push_back(ip);
        }
    }
    if (out.empty()) {
        throw SocketError(SocketError::Kind::Resolve, "cannot resolve \"" + host + "\": no IPv4 address", 0);
    }
    return out;
}

TcpSocket::~TcpSocket()
{
    Close();
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::move(other.handle_)),
      peer_(std::move(other.peer_)),
      ahead_(std::move(other.ahead_)),
      aheadBegin_(other.aheadBegin_),
      aheadEnd_(other.aheadEnd_),
      received_(other.received_)
{
    other.aheadBegin_ = other.aheadEnd_ = 0;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        handle_ = std::move(other.handle_);
        peer_ = std::move(other.peer_);
        ahead_ = std::move(other.ahead_);
        aheadBegin_ = other.aheadBegin_;
        aheadEnd_ = other.aheadEnd_;
        received_ = other.received_;
        other.aheadBegin_ = other.aheadEnd_ = 0;
    }
    return *this;
}

bool TcpSocket::IsOpen() const
{
    return handle_.IsValid();
}

void TcpSocket::Close()
{
    handle_.Reset();
    aheadBegin_ = aheadEnd_ = 0;
}

TcpSocket TcpSocket::Connect(const std::string& host, std::uint16_t port, unsigned timeoutMs)
{
    StartWinsock();
    const std::string peer = host + ":" + std::to_string(port);
    unsigned left = timeoutMs;
    const std::vector<Ipv4Address> addresses = detail::ResolveWithin(host, left);
    long lastError = 0;
    for (const Ipv4Address& ip : addresses) {
        Scoped<std::intptr_t, SocketClose> owned(static_cast<std::intptr_t>(NewSocket()));
        const SOCKET s = AsSocket(owned.Get());
        if (!owned.IsValid()) {
            const long e = WSAGetLastError();
            throw SocketError(SocketError::Kind::Connect, "cannot connect to " + peer + ": " + SocketErrorText(e), e);
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr.s_addr, ip.data(), 4);
        long err = 0;
        if (connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                if (!WaitFor(s, true, left)) {
                    throw SocketError(SocketError::Kind::TimedOut,
                                      "cannot connect to " + peer + ": no answer within " + Seconds(timeoutMs), 0);
                }
                int soError = 0;
                int len = sizeof soError;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
                    soError = WSAGetLastError();
                }
                err = soError;
            }
        }
        if (err == 0) {
            BOOL one = TRUE;
            // Requests and handshakes are single small writes: send them at once.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            TcpSocket out;
            out.handle_ = std::move(owned);
            out.peer_ = peer;
            return out;
        }
        lastError = err;
    }
    throw SocketError(SocketError::Kind::Connect, "cannot connect to " + peer + ": " + SocketErrorText(lastError),
                      lastError);
}

void TcpSocket::SendAll(const void* data, std::size_t size, unsigned idleMs)
{
    if (!handle_.IsValid()) {
        throw SocketError(SocketError::Kind::Send, "send on a closed connection", 0);
    }
    const SOCKET s = AsSocket(handle_.Get());
    const char* p = static_cast<const char*>(data);
    PumpIfDue();
    while (size > 0) {
        const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        const int n = send(s, p, chunk, 0);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const long e = WSAGetLastError();
        if (n == SOCKET_ERROR && e == WSAEWOULDBLOCK) {
            unsigned left = idleMs;
            if (!WaitFor(s, true, left)) {
                throw SocketError(SocketError::Kind::TimedOut, peer_ + " took no data for " + Seconds(idleMs), 0);
            }
            continue;
        }
        throw SocketError(SocketError::Kind::Send, "send to " + peer_ + " failed: " + SocketErrorText(e), e);
    }
}

std::size_t TcpSocket::Receive(void* data, std::size_t size, unsigned idleMs)
{
    if (!handle_.IsValid()) {
        throw SocketError(SocketError::Kind::Receive, "receive on a closed connection", 0);
    }
    constexpr std::size_t kAhead = 1 << 20;
    // A fast transfer never waits: the pump gets its turn here as well.
    PumpIfDue();
    if (aheadBegin_ == aheadEnd_) {
        // Small answers go straight to the caller: the buffer only pays on
        // a long body.
        if (size >= kAhead || size == 0 || received_ < kAhead) {
            const std::size_t n = ReceiveSome(data, size, idleMs);
            received_ += n;
            return n;
        }
        if (!ahead_) {
            ahead_.reset(new char[kAhead]);  // not zeroed: filled by recv
        }
        aheadBegin_ = 0;
        aheadEnd_ = ReceiveSome(ahead_.get(), kAhead, idleMs);
    }
    const std::size_t n = aheadEnd_ - aheadBegin_ < size ? aheadEnd_ - aheadBegin_ : size;
    std::memcpy(data, ahead_.get() + aheadBegin_, n);
    aheadBegin_ += n;
    return n;
}

std::size_t TcpSocket::ReceiveSome(void* data, std::size_t size, unsigned idleMs)
{
    const SOCKET s = AsSocket(handle_.Get());
    const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    for (;;) {
        const int n = recv(s, static_cast<char*>(data), chunk, 0);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        const long e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            unsigned left = idleMs;
            if (!WaitFor(s, false, left)) {
                throw SocketError(SocketError::Kind::TimedOut, "no data from " + peer_ + " for " + Seconds(idleMs), 0);
            }
            continue;
        }
        throw SocketError(SocketError::Kind::Receive, "receive from " + peer_ + " failed: " + SocketErrorText(e), e);
    }
}

}  // namespace platform
