/*
 * Builds each connection as a chain of TIdConnection wrappers: a socket connection at the bottom,
 * an opening limit over it, and above that whatever a proxy handshake puts back or StartTls wraps
 * around it. Open discards any old chain, records the start time and the target, and lets
 * ConnectClient connect straight or through SOCKS; a throw there leaves nothing open. The first
 * Send, Recv or SetReadTimeout through the handler ends the opening, after which the limit only
 * passes calls on. Platform socket errors are rethrown as ENetError with the matching failure
 * kind.
 */
#include "uIOHandler.h"

#include "uSocks.h"
#include "uTls.h"

namespace {

TNetFailure FailureOf(platform::SocketError::Kind AKind)
{
    switch (AKind) {
    case platform::SocketError::Kind::Resolve: return TNetFailure::Resolve;
    case platform::SocketError::Kind::Connect: return TNetFailure::Connect;
    case platform::SocketError::Kind::TimedOut: return TNetFailure::TimedOut;
    case platform::SocketError::Kind::Send: return TNetFailure::Send;
    case platform::SocketError::Kind::Receive: return TNetFailure::Recv;
    }
    // Reached only for a kind the switch does not list, which is then reported as a connect
    // failure.
    return TNetFailure::Connect;
}

[[noreturn]] void Rethrow(const platform::SocketError& AError)
{
    throw ENetError(FailureOf(AError.GetKind()), AError.what());
}

class TSocketConnection : public TIdConnection {
public:
    // Sends use the read time-out given here as their fixed limit; SetReadTimeout later changes
    // only the receive wait.
    TSocketConnection(platform::TcpSocket ASocket, unsigned AReadMs)
        : FSocket(std::move(ASocket)), FSendMs(AReadMs), FReadMs(AReadMs)
    {
    }

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        try {
            // SendAll sends every byte or throws, so a returning Send always reports ASize.
            FSocket.SendAll(AData, ASize, FSendMs);
        } catch (const platform::SocketError& e) {
            Rethrow(e);
        }
        return ASize;
    }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        try {
            return FSocket.Receive(AData, ASize, FReadMs);
        } catch (const platform::SocketError& e) {
            Rethrow(e);
        }
    }

    void SetReadTimeout(unsigned AMs) override { FReadMs = AMs; }

private:
    platform::TcpSocket FSocket;
    unsigned FSendMs;
    unsigned FReadMs;
};

// A connection whose first bytes to receive were read already.
class TPutBackConnection : public TIdConnection {
public:
    TPutBackConnection(std::unique_ptr<TIdConnection> AInner, std::string ABytes)
        : FInner(std::move(AInner)), FBytes(std::move(ABytes))
    {
    }

    std::size_t Send(const void* AData, std::size_t ASize) override { return FInner->Send(AData, ASize); }

    void SetReadTimeout(unsigned AMs) override { FInner->SetReadTimeout(AMs); }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        // The stored bytes go out first, at most ASize per call, and only then the inner
        // connection's. With 5 stored bytes, a Recv of 3 gives 3, the next gives 2, and the one
        // after reads the connection. A zero-size request passes straight through.
        if (FTaken == FBytes.size() || ASize == 0) {
            return FInner->Recv(AData, ASize);
        }
        const std::size_t n = FBytes.copy(static_cast<char*>(AData), ASize, FTaken);
        FTaken += n;
        return n;
    }

private:
    std::unique_ptr<TIdConnection> FInner;
    std::string FBytes;
    std::size_t FTaken = 0;
};

}  // namespace

// Cuts every wait of the opening where its limit ends; a byte that comes
// after that is late too. Passes everything through once the opening ends.
class TIdIOHandlerSocket::TOpeningLimit : public TIdConnection {
public:
    // The deadline is absolute on AClock: a start of 1000 with OpenMs 60000 gives 61000.
    TOpeningLimit(std::unique_ptr<TIdConnection> AInner, platform::MsClock AClock, std::uint64_t AStart,
                  const TIdTimeouts& ATimeouts, std::string AMessage)
        : FInner(std::move(AInner)), FClock(std::move(AClock)), FDeadline(AStart + ATimeouts.OpenMs),
          FReadMs(ATimeouts.ReadMs), FMessage(std::move(AMessage))
    {
    }

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        if (FOn) {
            // Only checks that the deadline has not passed (MsLeft throws then); the send itself
            // keeps the socket's own send limit.
            MsLeft();
        }
        return FInner->Send(AData, ASize);
    }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        if (!FOn) {
            return FInner->Recv(AData, ASize);
        }
        // The wait is the smaller of the read time-out and the time left. With ReadMs 60000 and
        // 500 ms left it waits 500, and if those run out it throws the opening's message rather
        // than a plain read time-out.
        const std::size_t n = RecvBefore(*FInner, AData, ASize, MsLeft(), FReadMs, [this] { Fail(); });
        // Bytes that arrive after the deadline still fail, so a peer trickling bytes cannot
        // stretch the opening.
        if (FClock() > FDeadline) {
            Fail();
        }
        return n;
    }

    void SetReadTimeout(unsigned AMs) override
    {
        // Kept so that later waits in the opening and End use the caller's read time-out, not the
        // shortened wait RecvBefore last set.
        FReadMs = AMs;
        FInner->SetReadTimeout(AMs);
    }

    // The connection is open: its waits have the read time-out alone.
    void End()
    {
        FOn = false;
        // RecvBefore may have left the inner wait cut to the time that remained, so the full read
        // time-out is set back.
        FInner->SetReadTimeout(FReadMs);
    }

private:
    std::uint64_t MsLeft() const
    {
        const std::uint64_t now = FClock();
        // Throws at or past the deadline, so any value returned is above 0, as RecvBefore
        // requires.
        if (now >= FDeadline) {
            Fail();
        }
        return FDeadline - now;
    }

    [[noreturn]] void Fail() const { throw ENetError(TNetFailure::TimedOut, FMessage); }

    std::unique_ptr<TIdConnection> FInner;
    const platform::MsClock FClock;
    const std::uint64_t FDeadline;
    unsigned FReadMs;
    const std::string FMessage;
    bool FOn = true;
};

std::unique_ptr<TIdConnection> SocketConnector(const std::string& AHost, int APort, const TIdTimeouts& ATimeouts)
{
    // Checked before the cast to 16 bits below.
    if (APort < 1 || APort > 65535) {
        // A port cut to 16 bits would reach another service.
        throw ENetError(TNetFailure::Connect,
                        "cannot connect to " + AHost + ":" + std::to_string(APort) + ": the port is outside 1..65535");
    }
    try {
        return std::make_unique<TSocketConnection>(
            platform::TcpSocket::Connect(AHost, static_cast<std::uint16_t>(APort), ATimeouts.ConnectMs), ATimeouts.ReadMs);
    } catch (const platform::SocketError& e) {
        Rethrow(e);
    }
}

platform::Ipv4Address SocketResolver(const std::string& AHost)
{
    try {
        // The first IPv4 address the name gives is the one used.
        return platform::ResolveIpv4(AHost).front();
    } catch (const platform::SocketError& e) {
        Rethrow(e);
    }
}

TIdIOHandlerSocket::TIdIOHandlerSocket() : Connector(SocketConnector), Resolver(SocketResolver) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() = default;

void TIdIOHandlerSocket::Open(const std::string& AHost, int APort)
{
    Close();
    FOpenStart = OpenClock();
    FOpenTarget = AHost + ":" + std::to_string(APort);
    try {
        ConnectClient(AHost, APort);
    } catch (...) {
        Close();
        throw;
    }
}

void TIdIOHandlerSocket::Close()
{
    // FOpening points into FBinding's chain, so it is cleared before that chain is destroyed.
    FOpening = nullptr;
    FBinding.reset();
}

void TIdIOHandlerSocket::EndOpening()
{
    if (FOpening != nullptr) {
        FOpening->End();
        FOpening = nullptr;
    }
}

std::size_t TIdIOHandlerSocket::Send(const void* AData, std::size_t ASize)
{
    // A closed handler throws "not open" here before the opening is ended.
    TIdConnection& binding = Binding();
    EndOpening();
    return binding.Send(AData, ASize);
}

std::size_t TIdIOHandlerSocket::Recv(void* AData, std::size_t ASize)
{
    TIdConnection& binding = Binding();
    EndOpening();
    return binding.Recv(AData, ASize);
}

void TIdIOHandlerSocket::SetReadTimeout(unsigned AMs)
{
    TIdConnection& binding = Binding();
    EndOpening();
    binding.SetReadTimeout(AMs);
}

TTlsOptions& TIdIOHandlerSocket::Tls()
{
    if (FTls == nullptr) {
        FTls = std::make_unique<TTlsOptions>();
    }
    return *FTls;
}

void TIdIOHandlerSocket::StartTls(const std::string& AHost, int APort)
{
    Binding();
    // A copy, so ProxyConfigured applies to this handshake only and is not stored in FTls.
    TTlsOptions options = Tls();
    options.ProxyConfigured = UsesProxy();
    try {
        // TlsConnect takes the whole chain, the opening limit included, so the TLS handshake still
        // counts against OpenMs.
        FBinding = TlsConnect(std::move(FBinding), AHost, APort, options);
    } catch (...) {
        Close();
        throw;
    }
}

bool TIdIOHandlerSocket::UsesProxy() const
{
    return SocksInfo != nullptr && SocksInfo->Version != svNoSocks;
}

void TIdIOHandlerSocket::ConnectClient(const std::string& AHost, int APort)
{
    if (SocksInfo == nullptr || SocksInfo->Version == svNoSocks) {
        OpenBinding(AHost, APort);
        return;
    }
    OpenBinding(SocksInfo->Host, SocksInfo->Port);
    // The negotiation runs over the limited binding, so the proxy's handshake counts against the
    // same OpenMs as the connect.
    SocksNegotiate(Binding(), *SocksInfo, AHost, APort, Resolver);
}

void TIdIOHandlerSocket::OpenBinding(const std::string& AHost, int APort)
{
    Close();
    // Connector can be replaced; a null result is treated as a failed connect.
    std::unique_ptr<TIdConnection> tcp = Connector(AHost, APort, Timeouts);
    if (tcp == nullptr) {
        throw ENetError(TNetFailure::Connect, "cannot connect to " + AHost + ":" + std::to_string(APort));
    }
    // Names the target recorded by Open, not the host connected to here, which is the proxy's when
    // there is one.
    std::string message = "opening a connection to " + FOpenTarget;
    if (UsesProxy()) {
        message += " through the proxy " + SocksInfo->Host + ":" + std::to_string(SocksInfo->Port);
    }
    message += " took longer than " + SecondsText(Timeouts.OpenMs);
    // The deadline counts from FOpenStart, set in Open, so a reconnect inside ConnectClient does
    // not restart it.
    auto limit = std::make_unique<TOpeningLimit>(std::move(tcp), OpenClock, FOpenStart, Timeouts, std::move(message));
    FOpening = limit.get();
    FBinding = std::move(limit);
}

void TIdIOHandlerSocket::PutBack(std::string ABytes)
{
    // Wraps the existing chain; FOpening keeps pointing at the limit deeper inside it.
    FBinding = std::make_unique<TPutBackConnection>(std::move(FBinding), std::move(ABytes));
}

TIdConnection& TIdIOHandlerSocket::Binding()
{
    if (FBinding == nullptr) {
        throw ENetError(TNetFailure::Send, "the connection is not open");
    }
    return *FBinding;
}
