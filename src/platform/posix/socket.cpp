// BSD sockets. The socket is non-blocking from the start, so that every wait
// goes through poll() with a limit; a call that can go on at once costs no
// extra system call.
#include "platform/socket.h"

#include "../portable/internal.h"
#include "platform/files.h"
#include "platform/pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>

namespace platform {

namespace {

// How much of an answer Receive acknowledges at once.
constexpr std::uint64_t kQuickAckBytes = std::uint64_t{64} * 1024;

// <chrono> cannot be compiled with a GB2312 execution character set (its
// "\u00b5s" literal), so the monotonic clock is read directly, in ms.
using TimePoint = long long;

TimePoint NowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Seconds(unsigned ms)
{
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

std::string ErrnoText(int code)
{
    return ErrorText(static_cast<unsigned long>(code)) + " (" + std::to_string(code) + ")";
}

// Waits for the event until the deadline; false when it passed first.
bool PollUntil(int fd, short event, TimePoint deadline)
{
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, event, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            return true;  // ready, or an error that the next call reports
        }
        if (rc < 0 && errno != EINTR) {
            return true;
        }
    }
}

// The same for at most leftMs of waiting (reduced by the time waited), in
// slices with the thread's pump between them.
bool WaitFor(int fd, short event, unsigned& leftMs)
{
    return WaitPumped([fd, event](unsigned sliceMs) { return PollUntil(fd, event, NowMs() + sliceMs); }, leftMs);
}

struct AddressListClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

void SocketClose::operator()(std::intptr_t handle) const noexcept { ::close(static_cast<int>(handle)); }

std::vector<Ipv4Address> detail::LookupIpv4(const std::string& host)
{
    if (host.empty()) {
        throw SocketError(SocketError::Kind::Resolve, "cannot resolve an empty host name", 0);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        const int code = rc == EAI_SYSTEM ? errno : rc;
        throw SocketError(SocketError::Kind::Resolve,
                          "cannot resolve \"" + host + "\": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)),
                          code);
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
    : handle_(std::move(other.handle_)), peer_(std::move(other.peer_)), sinceSend_(other.sinceSend_)
{
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        handle_ = std::move(other.handle_);
        peer_ = std::move(other.peer_);
        sinceSend_ = other.sinceSend_;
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
}

TcpSocket TcpSocket::Connect(const std::string& host, std::uint16_t port, unsigned timeoutMs)
{
    const std::string peer = host + ":" + std::to_string(port);
    unsigned left = timeoutMs;
    const std::vector<Ipv4Address> addresses = detail::ResolveWithin(host, left);
    int lastError = 0;
    for (const Ipv4Address& ip : addresses) {
        Scoped<std::intptr_t, SocketClose> owned(
            ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
        const int fd = static_cast<int>(owned.Get());
        if (!owned.IsValid()) {
            const int e = errno;
            throw SocketError(SocketError::Kind::Connect, "cannot connect to " + peer + ": " + ErrnoText(e), e);
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr.s_addr, ip.data(), 4);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
        if (rc < 0 && errno == EINPROGRESS) {
            if (!WaitFor(fd, POLLOUT, left)) {
                throw SocketError(SocketError::Kind::TimedOut,
                                  "cannot connect to " + peer + ": no answer within " + Seconds(timeoutMs), 0);
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
                err = errno;
            }
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            const int one = 1;
            // Requests and handshakes are single small writes: send them at once.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            TcpSocket s;
            s.handle_ = std::move(owned);
            s.peer_ = peer;
            return s;
        }
        lastError = errno;
    }
    throw SocketError(SocketError::Kind::Connect, "cannot connect to " + peer + ": " + ErrnoText(lastError), lastError);
}

void TcpSocket::SendAll(const void* data, std::size_t size, unsigned idleMs)
{
    if (!handle_.IsValid()) {
        throw SocketError(SocketError::Kind::Send, "send on a closed connection", 0);
    }
    const int fd = static_cast<int>(handle_.Get());
    const char* p = static_cast<const char*>(data);
    PumpIfDue();
    sinceSend_ = 0;
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const int e = errno;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
            unsigned left = idleMs;
            if (!WaitFor(fd, POLLOUT, left)) {
                throw SocketError(SocketError::Kind::TimedOut, peer_ + " took no data for " + Seconds(idleMs), 0);
            }
            continue;
        }
        if (n < 0 && e == EINTR) {
            continue;
        }
        throw SocketError(SocketError::Kind::Send, "send to " + peer_ + " failed: " + ErrnoText(e), e);
    }
}

std::size_t TcpSocket::Receive(void* data, std::size_t size, unsigned idleMs)
{
    if (!handle_.IsValid()) {
        throw SocketError(SocketError::Kind::Receive, "receive on a closed connection", 0);
    }
    const int fd = static_cast<int>(handle_.Get());
    // A fast transfer never waits: the pump gets its turn here as well.
    PumpIfDue();
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) {
            sinceSend_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
#ifdef TCP_QUICKACK
            // Acknowledge the start of an answer before waiting for more: a
            // peer that holds back a small write until its last one is
            // acknowledged (Nagle, as tinyproxy's relay does) would otherwise
            // wait for the delayed acknowledgement, 40 ms per response. A
            // long body is acknowledged every other segment anyway.
            if (sinceSend_ < kQuickAckBytes) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
#endif
            unsigned left = idleMs;
            if (!WaitFor(fd, POLLIN, left)) {
                throw SocketError(SocketError::Kind::TimedOut, "no data from " + peer_ + " for " + Seconds(idleMs), 0);
            }
            continue;
        }
        if (e == EINTR) {
            continue;
        }
        throw SocketError(SocketError::Kind::Receive, "receive from " + peer_ + " failed: " + ErrnoText(e), e);
    }
}

}  // namespace platform
