// The platform's sockets on the loopback: refusals, every time-out, a peer
// that closes, and whole GETs over a real connection.
#include <gtest/gtest.h>

#include <future>
#include <iterator>

#include "LoopbackServer.h"
#include "platform/event.h"
#include "platform/pump.h"
#include "platform/socket.h"
#include "uHttpClient.h"

namespace {

using platform::SocketError;
using platform::TcpSocket;

TEST(Socket, ResolvesOnlyWhatIsLocal)
{
    EXPECT_EQ(platform::ResolveIpv4("127.0.0.1"), (std::vector<platform::Ipv4Address>{{127, 0, 0, 1}}));
    const auto local = platform::ResolveIpv4("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), platform::Ipv4Address{127, 0, 0, 1}), local.end());
    try {
        platform::ResolveIpv4("");
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.GetKind(), SocketError::Kind::Resolve);
    }
}

TEST(Socket, RefusedConnectionNamesThePeer)
{
    try {
        // Port 1 on the loopback is expected to have no listener, so the connect should be refused
        // long before 5000 ms. The message is checked only as a prefix because the system's text
        // follows it, and Code must carry a nonzero error number.
        TcpSocket::Connect("127.0.0.1", 1, 5000);
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.GetKind(), SocketError::Kind::Connect);
        EXPECT_NE(e.Code(), 0);
        EXPECT_EQ(std::string(e.what()).rfind("cannot connect to 127.0.0.1:1: ", 0), 0u) << e.what();
    }
}

// A port from Proxy.ini has no range test: cut to 16 bits it would reach
// another service, so it fails instead.
TEST(Socket, PortOutsideTheRangeIsNotCut)
{
    // Worked example: 65536 + 80 cut to 16 bits gives 80 and 65536 gives 0. Every port listed must
    // therefore fail as a Connect error that names the allowed range.
    for (const int port : {0, -1, 65536, 65536 + 80}) {
        SCOPED_TRACE(port);
        try {
            SocketConnector("127.0.0.1", port, TIdTimeouts{});
            ADD_FAILURE() << "no failure";
        } catch (const ENetError& e) {
            EXPECT_EQ(e.Failure(), TNetFailure::Connect);
            EXPECT_NE(std::string(e.what()).find("the port is outside 1..65535"), std::string::npos) << e.what();
        }
    }
}

TEST(Socket, ConnectThatIsNeverAnsweredTimesOut)
{
    // A server whose queue is full leaves new connections unanswered.
    TLoopbackServer server(nullptr, false);
    // Connected sockets stay in the vector so each keeps its place in the server's queue. There
    // are up to 16 tries of 300 ms each, and the loop stops at the first time-out.
    std::vector<TcpSocket> queued;
    bool timedOut = false;
    for (int i = 0; i < 16 && !timedOut; ++i) {
        try {
            queued.push_back(TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 300));
        } catch (const SocketError& e) {
            ASSERT_EQ(e.GetKind(), SocketError::Kind::TimedOut) << e.what();
            EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
            timedOut = true;
        }
    }
    // If the system answered all 16 connects, no time-out was seen and the test fails.
    EXPECT_TRUE(timedOut);
}

TEST(Socket, SilentPeerTimesOutTheReceive)
{
    // Drain takes whatever arrives and never answers, so a 200 ms receive sees nothing and must
    // fail with the exact message that names the peer and the limit.
    TLoopbackServer server([](TLoopbackServer& s) { s.Drain(); });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    char byte;
    try {
        socket.Receive(&byte, 1, 200);
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.GetKind(), SocketError::Kind::TimedOut);
        EXPECT_EQ(std::string(e.what()), "no data from 127.0.0.1:" + std::to_string(server.Port()) + " for 200 ms");
    }
    socket.Close();
}

// With a pump installed a wait goes in slices with the pump between them;
// the peer here answers only once the pump has run three times.
TEST(Socket, PumpedReceiveRunsThePumpWhileWaiting)
{
    platform::AutoResetEvent pumped;
    TLoopbackServer server([&](TLoopbackServer& s) {
        // The server writes only after the third pump run sets the event, so data can arrive only
        // if the pump runs while Receive is waiting.
        pumped.Wait();
        s.Write("late");
        s.Drain();
    });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    int pumps = 0;
    std::string got;
    {
        // The pump is removed when this block ends, which is before the checks below.
        const platform::ThreadPump pump([&] {
            if (++pumps == 3) {
                pumped.Set();
            }
        });
        char buf[16];
        // The loop is needed because "late" may arrive in more than one piece.
        while (got.size() < 4) {
            const std::size_t n = socket.Receive(buf, sizeof buf, 60000);
            ASSERT_GT(n, 0u);
            got.append(buf, n);
        }
    }
    EXPECT_EQ(got, "late");
    EXPECT_GE(pumps, 3);
    socket.Close();
}

// A pump that takes longer than the whole idle limit (a modal box) does not
// end the wait: only time spent waiting counts.
TEST(Socket, TimeInsideThePumpIsNotIdleTime)
{
    TLoopbackServer server([](TLoopbackServer& s) { s.Drain(); });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    int pumps = 0;
    {
        const platform::ThreadPump pump([&] {
            ++pumps;
            // Each pump run sleeps 250 ms, which is past the 200 ms limit, so if that time counted
            // the wait would end after the first run. Seeing at least two runs shows the wait went
            // round again before it timed out.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        });
        char byte;
        try {
            socket.Receive(&byte, 1, 200);
            ADD_FAILURE() << "no failure";
        } catch (const SocketError& e) {
            EXPECT_EQ(e.GetKind(), SocketError::Kind::TimedOut) << e.what();
            EXPECT_EQ(std::string(e.what()), "no data from 127.0.0.1:" + std::to_string(server.Port()) + " for 200 ms");
        }
    }
    EXPECT_GE(pumps, 2);
    socket.Close();
}

// Data that is always there never makes the receive wait: the pump still
// gets its turns between the pieces.
TEST(Socket, AFastTransferPumpsBetweenPieces)
{
    const std::string body(1 << 20, 'd');
    TLoopbackServer server([&](TLoopbackServer& s) {
        s.Write(body);
        s.CloseConnection();
    });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    int pumps = 0;
    std::uint64_t ticks = 0;
    std::size_t total = 0;
    {
        // The last argument is a counter that rises by one on each call, not a real clock.
        const platform::ThreadPump pump([&] { ++pumps; }, 1, [&] { return ++ticks; });
        char buf[16384];
        // Reading 1 MiB into a 16 KiB buffer takes at least 64 receives, and the test needs at
        // least 16 pump turns between them even though no receive ever has to wait.
        for (std::size_t n; (n = socket.Receive(buf, sizeof buf, 5000)) > 0;) {
            total += n;
        }
    }
    EXPECT_EQ(total, body.size());
    EXPECT_GE(pumps, 16);
}

TEST(Socket, PumpedLookupAnswersAsAPlainOne)
{
    const auto plain = platform::ResolveIpv4("localhost");
    const platform::ThreadPump pump([] {});
    // With a pump installed, the same lookup must give the same list, the same dotted result and
    // the same Resolve failure.
    EXPECT_EQ(platform::ResolveIpv4("localhost"), plain);
    EXPECT_EQ(platform::ResolveIpv4("127.0.0.1"), (std::vector<platform::Ipv4Address>{{127, 0, 0, 1}}));
    try {
        platform::ResolveIpv4("");
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.GetKind(), SocketError::Kind::Resolve);
    }
}

TEST(Socket, PeerThatTakesNothingTimesOutTheSend)
{
    std::promise<void> done;
    auto finished = done.get_future();
    // The server thread blocks on the future and reads nothing. The set_value at the end releases
    // it so the server can finish.
    TLoopbackServer server([&](TLoopbackServer&) { finished.wait(); });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    // 64 MiB is far more than the socket buffers hold, so SendAll stalls and must time out once
    // 200 ms pass with no progress.
    const std::string block(64 << 20, 'x');
    try {
        socket.SendAll(block.data(), block.size(), 200);
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.GetKind(), SocketError::Kind::TimedOut);
        EXPECT_NE(std::string(e.what()).find("took no data for 200 ms"), std::string::npos) << e.what();
    }
    done.set_value();
}

TEST(Socket, ExchangesBytesAndSeesTheClose)
{
    TLoopbackServer server([](TLoopbackServer& s) {
        if (s.ReadUntil("ping") == "ping") {
            s.Write("pong");
        }
        s.CloseConnection();
    });
    TcpSocket socket = TcpSocket::Connect("localhost", static_cast<std::uint16_t>(server.Port()), 5000);
    // The socket was connected by name, so PeerName keeps "localhost" rather than the resolved
    // address.
    EXPECT_EQ(socket.PeerName(), "localhost:" + std::to_string(server.Port()));
    socket.SendAll("ping", 4, 5000);
    std::string got;
    char buf[16];
    for (std::size_t n; (n = socket.Receive(buf, sizeof buf, 5000)) > 0;) {
        got.append(buf, n);
    }
    EXPECT_EQ(got, "pong");

    // A move hands over the open connection and leaves the source closed. A receive on a closed
    // socket throws instead of returning 0.
    TcpSocket moved = std::move(socket);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_THROW(moved.Receive(buf, 1, 10), SocketError);
}

// Builds bytes that change with the position and with each 512-byte block, so a piece that is
// dropped, doubled or read out of order shows up as a mismatch. Example: i = 1 gives 31, and i =
// 512 gives 15872 ^ 1 = 15873, whose low byte is 1.
std::string Pattern(std::size_t ASize)
{
    std::string out(ASize, '\0');
    for (std::size_t i = 0; i < ASize; ++i) {
        out[i] = static_cast<char>((i * 31) ^ (i >> 9));
    }
    return out;
}

// Reads of every size, the socket moved between them, then the peer's close:
// the bytes arrive whole and in order, and the end after them.
TEST(Socket, ReadsOfAnySizeDeliverTheStreamInOrder)
{
    const std::string body = Pattern(5 << 20);
    TLoopbackServer server([&](TLoopbackServer& s) {
        s.Write(body);
        s.CloseConnection();
    });
    TcpSocket socket = TcpSocket::Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port()), 5000);
    // The sizes run in a cycle from 1 byte up to 3 MiB, which is the whole buffer. Every odd turn
    // moves the socket out and back, so anything buffered inside it must travel with the move.
    const std::size_t sizes[] = {1, 7, 65536, 3 << 20, 100, 1 << 20, 4096};
    std::vector<char> buf(3 << 20);
    std::string got;
    for (std::size_t i = 0;; ++i) {
        if (i % 2 == 1) {
            TcpSocket moved = std::move(socket);
            socket = std::move(moved);
        }
        const std::size_t want = sizes[i % std::size(sizes)];
        const std::size_t n = socket.Receive(buf.data(), want, 5000);
        if (n == 0) {
            break;
        }
        // A receive may return fewer bytes than asked but never more, and it returns 0 only at the
        // peer's close.
        ASSERT_LE(n, want);
        got.append(buf.data(), n);
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // Once the end has been seen, a further receive keeps returning 0.
    EXPECT_EQ(socket.Receive(buf.data(), 10, 5000), 0u);
}

TEST(SocketHttp, FetchesABodyOverTheLoopback)
{
    const std::string body = Pattern(3 << 20);
    std::string request;
    TLoopbackServer server([&](TLoopbackServer& s) {
        request = s.ReadUntil("\r\n\r\n");
        s.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        s.Write(body);
        s.Drain();
    });
    TIdHTTP http;
    TMemorySink sink;
    // The backslash in the URL must be sent as a slash, and the Host line must carry the port.
    http.Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/dir\\file.bin", sink);
    EXPECT_TRUE(sink.Data == body);
    EXPECT_EQ(request.rfind("GET /dir/file.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n", 0),
              0u)
        << request;
}

TEST(SocketHttp, CloseInTheMiddleOfTheBodyFails)
{
    TLoopbackServer server([](TLoopbackServer& s) {
        s.ReadUntil("\r\n\r\n");
        // The peer closes after 40000 of the 100000 announced bytes. The Get must fail as a Recv
        // error that quotes both counts.
        s.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'a'));
        s.CloseConnection();
    });
    TIdHTTP http;
    TMemorySink sink;
    try {
        http.Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/a", sink);
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::Recv);
        EXPECT_NE(std::string(e.what()).find("after 40000 of 100000 bytes"), std::string::npos) << e.what();
    }
}

TEST(SocketHttp, ServerThatNeverAnswersTimesOut)
{
    TLoopbackServer server([](TLoopbackServer& s) { s.Drain(); });
    TIdHTTP http;
    // 300 ms of silence from the server must end the Get as TimedOut.
    http.ReadTimeout = 300;
    TMemorySink sink;
    try {
        http.Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/a", sink);
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::TimedOut);
        EXPECT_NE(std::string(e.what()).find("no data from 127.0.0.1:"), std::string::npos) << e.what();
    }
}

}  // namespace
