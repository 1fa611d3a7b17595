// SOCKS 4, 4A and 5 negotiation over an in-memory proxy: the exact request
// bytes, every refusal the protocols name, short and garbled replies, and a
// failure at each single step.
#include <gtest/gtest.h>

#include "ScriptedConnection.h"
#include "uSocks.h"

namespace {

using namespace std::string_literals;

// These bytes follow the proxy's reply and must reach the caller whole, which shows the handshake
// never reads past its own reply.
const std::string kTarget = "TARGET-BYTES";
// The password is distinctive so the tests can check that it never appears in an error message.
const std::string kPassword = "pa55-word-secret";

struct TSetup {
    std::shared_ptr<TScript> Script = std::make_shared<TScript>();
    TIdSocksInfo Info;
    TIdIOHandlerSocket Handler;
    // Counts the resolver's calls, so a test can see whether a name was looked up locally.
    int Resolves = 0;

    TSetup(TSocksVersion AVersion, bool AAuth, const std::string& AReply)
    {
        Info.Host = "proxy.test";
        Info.Port = 1080;
        Info.Version = AVersion;
        if (AAuth) {
            Info.Authentication = saUsernamePassword;
            Info.Username = "alice";
            Info.Password = kPassword;
        }
        Script->Incoming = AReply;
        Handler.SocksInfo = &Info;
        Handler.Connector = ScriptedConnector(Script);
        // Names are never resolved for real here.
        Handler.Resolver = [this](const std::string& AHost) -> platform::Ipv4Address {
            // The lambda captures this, so a TSetup must stay where it was built and never be
            // copied or moved.
            ++Resolves;
            if (AHost == "files.test") {
                return {10, 1, 2, 3};
            }
            throw ENetError(TNetFailure::Resolve, "cannot resolve \"" + AHost + "\": scripted");
        };
    }

    // Reads through the handler until Recv returns 0 at the end of the script, collecting whatever
    // came after the handshake.
    std::string ReadRest()
    {
        std::string out;
        char buf[64];
        for (std::size_t n; (n = Handler.Recv(buf, sizeof buf)) > 0;) {
            out.append(buf, n);
        }
        return out;
    }
};

struct TGoodCase {
    const char* Name;
    TSocksVersion Version;
    bool Auth;
    std::string Host;
    int Port;
    std::string Reply;     // the proxy's whole answer
    std::string Expected;  // every byte the client must send
};

// Notes on the cases. For SOCKS4 with authentication, the user name goes out as the user id, and
// SOCKS4A sends a dotted address just as SOCKS4 does. A SOCKS4 reply with version 4 is accepted
// like one with 0. SOCKS5 bound addresses given as a name or as 16 address bytes must be skipped
// whole before the target bytes. When credentials are offered and the proxy picks no
// authentication, no credentials are sent.
const TGoodCase kGoodCases[] = {
    {"socks4 address", svSocks4, false, "127.0.0.1", 80, "\x00\x5A\x00\x00\x00\x00\x00\x00"s,
     "\x04\x01\x00\x50\x7F\x00\x00\x01\x00"s},
    {"socks4 name resolved here", svSocks4, false, "files.test", 8080, "\x00\x5A\x00\x00\x00\x00\x00\x00"s,
     "\x04\x01\x1F\x90\x0A\x01\x02\x03\x00"s},
    {"socks4 user id", svSocks4, true, "127.0.0.1", 443, "\x00\x5A\x01\xBB\x7F\x00\x00\x01"s,
     "\x04\x01\x01\xBB\x7F\x00\x00\x01"s + "alice" + "\x00"s},
    {"socks4 reply version 4", svSocks4, false, "127.0.0.1", 80, "\x04\x5A\x00\x00\x00\x00\x00\x00"s,
     "\x04\x01\x00\x50\x7F\x00\x00\x01\x00"s},
    {"socks4a name sent to the proxy", svSocks4A, false, "localhost", 80, "\x00\x5A\x00\x00\x00\x00\x00\x00"s,
     "\x04\x01\x00\x50\x00\x00\x00\x01\x00"s + "localhost" + "\x00"s},
    {"socks4a address sent as socks4", svSocks4A, false, "10.0.0.7", 80, "\x00\x5A\x00\x00\x00\x00\x00\x00"s,
     "\x04\x01\x00\x50\x0A\x00\x00\x07\x00"s},
    {"socks5 address", svSocks5, false, "127.0.0.1", 80,
     "\x05\x00"s + "\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50"s,
     "\x05\x01\x00"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s},
    {"socks5 name", svSocks5, false, "files.test", 8080,
     "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s,
     "\x05\x01\x00"s + "\x05\x01\x00\x03\x0A"s + "files.test" + "\x1F\x90"s},
    {"socks5 bound name skipped", svSocks5, false, "127.0.0.1", 80,
     "\x05\x00"s + "\x05\x00\x00\x03\x04host\x12\x34"s,
     "\x05\x01\x00"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s},
    {"socks5 bound ipv6 skipped", svSocks5, false, "127.0.0.1", 80,
     "\x05\x00"s + "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x12\x34"s,
     "\x05\x01\x00"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s},
    {"socks5 user and password", svSocks5, true, "127.0.0.1", 80,
     "\x05\x02"s + "\x01\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s,
     "\x05\x02\x00\x02"s + "\x01\x05"s + "alice" + "\x10"s + kPassword + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s},
    {"socks5 credentials offered, none needed", svSocks5, true, "127.0.0.1", 80,
     "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s,
     "\x05\x02\x00\x02"s + "\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50"s},
};

TEST(Socks, SendsTheRequestByteForByteAndLeavesTheTargetsBytes)
{
    for (const TGoodCase& c : kGoodCases) {
        // Each chunk size splits the proxy's answer differently, so every read must cope with
        // short pieces and stop exactly at the end of the reply.
        for (const std::size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TSetup s(c.Version, c.Auth, c.Reply + kTarget);
            s.Script->Chunk = chunk;
            s.Handler.Open(c.Host, c.Port);
            EXPECT_EQ(s.Script->ConnectedHost, "proxy.test");
            EXPECT_EQ(s.Script->ConnectedPort, 1080);
            EXPECT_EQ(s.Script->Sent, c.Expected);
            EXPECT_EQ(s.ReadRest(), kTarget);
        }
    }
}

TEST(Socks, WithoutAVersionConnectsStraightToTheTarget)
{
    // With svNoSocks the handler dials the target itself and sends nothing, even though
    // credentials are set.
    TSetup s(svNoSocks, true, kTarget);
    s.Handler.Open("files.test", 81);
    EXPECT_EQ(s.Script->ConnectedHost, "files.test");
    EXPECT_EQ(s.Script->ConnectedPort, 81);
    EXPECT_EQ(s.Script->Sent, "");
    EXPECT_EQ(s.ReadRest(), kTarget);
}

struct TBadCase {
    const char* Name;
    TSocksVersion Version;
    bool Auth;
    std::string Reply;
    TSocksFailure Failure;
    // The value -1 marks failures with no reply code, where the proxy closed early.
    int Code;
    const char* Message;  // a part of the message
};

// kS5Ok is a method choice of no authentication. kS5Auth is a choice of user name and password,
// followed by an accepted login.
const std::string kS5Ok = "\x05\x00"s;
const std::string kS5Auth = "\x05\x02\x01\x00"s;

// Notes on the cases. SOCKS4 codes 91 to 93 each have their own failure kind, and any other code
// counts as Rejected with an "unknown code" message. SOCKS5 codes 1 to 8 are each named, while
// 0x42 is printed in decimal as 66. A proxy that closes before, during or after any reply fails as
// Closed.
const TBadCase kBadCases[] = {
    {"socks4 rejected", svSocks4, false, "\x00\x5B\x00\x00\x00\x00\x00\x00"s, TSocksFailure::Rejected, 91,
     "SOCKS4 proxy proxy.test:1080: request rejected or failed (reply 91)"},
    {"socks4 no identd", svSocks4, false, "\x00\x5C\x00\x00\x00\x00\x00\x00"s, TSocksFailure::NoIdentd, 92, "reply 92"},
    {"socks4 identd mismatch", svSocks4, true, "\x00\x5D\x00\x00\x00\x00\x00\x00"s, TSocksFailure::IdentdMismatch, 93,
     "reply 93"},
    {"socks4 unknown code", svSocks4, false, "\x00\x07\x00\x00\x00\x00\x00\x00"s, TSocksFailure::Rejected, 7,
     "unknown code 7"},
    {"socks4 wrong version", svSocks4, false, "\x05\x5A\x00\x00\x00\x00\x00\x00"s, TSocksFailure::BadVersion, 5,
     "version 5 instead of 0"},
    {"socks4 short reply", svSocks4, false, "\x00\x5A\x00"s, TSocksFailure::Closed, -1,
     "closed the connection in the middle of the SOCKS4 reply"},
    {"socks4 no reply", svSocks4, false, ""s, TSocksFailure::Closed, -1,
     "closed the connection instead of the SOCKS4 reply"},
    {"socks4a rejected", svSocks4A, false, "\x00\x5B\x00\x00\x00\x00\x00\x00"s, TSocksFailure::Rejected, 91,
     "SOCKS4A proxy"},
    {"socks5 no acceptable method", svSocks5, false, "\x05\xFF"s, TSocksFailure::NoMethod, 0xFF,
     "requires authentication, and none is configured"},
    {"socks5 no acceptable method with auth", svSocks5, true, "\x05\xFF"s, TSocksFailure::NoMethod, 0xFF,
     "accepts neither"},
    {"socks5 answers as socks4", svSocks5, false, "\x04\x00"s, TSocksFailure::BadVersion, 4,
     "method choice has version 4"},
    {"socks5 method not offered", svSocks5, true, "\x05\x03"s, TSocksFailure::UnofferedMethod, 3,
     "method 03, which was not offered"},
    {"socks5 asks for a password not configured", svSocks5, false, "\x05\x02"s, TSocksFailure::UnofferedMethod, 2,
     "method 02"},
    {"socks5 password refused", svSocks5, true, "\x05\x02\x01\x01"s, TSocksFailure::AuthRefused, 1,
     "user name or password refused (status 1)"},
    {"socks5 auth reply version", svSocks5, true, "\x05\x02\x09\x00"s, TSocksFailure::AuthBadVersion, 9,
     "version 9 instead of 1"},
    {"socks5 closed after method", svSocks5, true, "\x05\x02"s, TSocksFailure::Closed, -1,
     "instead of the authentication reply"},
    {"socks5 general failure", svSocks5, false, kS5Ok + "\x05\x01\x00\x01"s, TSocksFailure::ReplyFailure, 1,
     "general SOCKS server failure (reply 1)"},
    {"socks5 not allowed", svSocks5, false, kS5Ok + "\x05\x02\x00\x01"s, TSocksFailure::ReplyFailure, 2,
     "connection not allowed by ruleset (reply 2)"},
    {"socks5 network unreachable", svSocks5, false, kS5Ok + "\x05\x03\x00\x01"s, TSocksFailure::ReplyFailure, 3,
     "network unreachable (reply 3)"},
    {"socks5 host unreachable", svSocks5, true, kS5Auth + "\x05\x04\x00\x01"s, TSocksFailure::ReplyFailure, 4,
     "host unreachable (reply 4)"},
    {"socks5 refused", svSocks5, false, kS5Ok + "\x05\x05\x00\x01"s, TSocksFailure::ReplyFailure, 5,
     "SOCKS5 proxy proxy.test:1080: connection refused (reply 5)"},
    {"socks5 ttl", svSocks5, false, kS5Ok + "\x05\x06\x00\x01"s, TSocksFailure::ReplyFailure, 6,
     "TTL expired (reply 6)"},
    {"socks5 command", svSocks5, false, kS5Ok + "\x05\x07\x00\x01"s, TSocksFailure::ReplyFailure, 7,
     "command not supported (reply 7)"},
    {"socks5 address type", svSocks5, false, kS5Ok + "\x05\x08\x00\x01"s, TSocksFailure::ReplyFailure, 8,
     "address type not supported (reply 8)"},
    {"socks5 unassigned code", svSocks5, false, kS5Ok + "\x05\x42\x00\x01"s, TSocksFailure::ReplyFailure, 0x42,
     "unassigned failure code (reply 66)"},
    {"socks5 reply version", svSocks5, false, kS5Ok + "\x00\x5A\x00\x01"s, TSocksFailure::BadVersion, 0,
     "reply has version 0 instead of 5"},
    {"socks5 unknown address type", svSocks5, false, kS5Ok + "\x05\x00\x00\x09"s, TSocksFailure::BadAddressType, 9,
     "unknown address type 9"},
    {"socks5 short bound address", svSocks5, false, kS5Ok + "\x05\x00\x00\x01\x7F\x00"s, TSocksFailure::Closed, -1,
     "in the middle of the SOCKS5 reply"},
    {"socks5 short bound name", svSocks5, false, kS5Ok + "\x05\x00\x00\x03\x09host"s, TSocksFailure::Closed, -1,
     "in the middle of the SOCKS5 reply"},
    {"socks5 silent close", svSocks5, false, ""s, TSocksFailure::Closed, -1, "instead of the SOCKS5 method choice"},
};

TEST(Socks, EveryRefusalAndBrokenReplyFailsWithItsOwnMessage)
{
    for (const TBadCase& c : kBadCases) {
        // Each failure is tried with one-byte, three-byte and whole deliveries, and it must never
        // leave the handler connected or put the password into the message.
        for (const std::size_t chunk : {1u, 3u, 1000u}) {
            SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
            TSetup s(c.Version, c.Auth, c.Reply);
            s.Script->Chunk = chunk;
            try {
                s.Handler.Open("127.0.0.1", 80);
                ADD_FAILURE() << "no failure";
            } catch (const ESocksError& e) {
                EXPECT_EQ(e.SocksFailure(), c.Failure);
                EXPECT_EQ(e.ReplyCode(), c.Code);
                EXPECT_EQ(e.Failure(), TNetFailure::Socks);
                EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
            }
            EXPECT_FALSE(s.Handler.Connected());
        }
    }
}

TEST(Socks, OverlongFieldsFailBeforeAnyByteIsSent)
{
    struct TCase {
        const char* Name;
        TSocksVersion Version;
        std::string Host;
        std::size_t UserLength;
        std::size_t PasswordLength;
        TSocksFailure Failure;
    };
    const std::string longName(256, 'h');
    const TCase cases[] = {
        {"socks5 host", svSocks5, longName, 5, 5, TSocksFailure::LongHostName},
        {"socks4a host", svSocks4A, longName, 5, 5, TSocksFailure::LongHostName},
        {"socks5 user", svSocks5, "127.0.0.1", 256, 5, TSocksFailure::LongUsername},
        {"socks4 user id", svSocks4, "127.0.0.1", 256, 5, TSocksFailure::LongUsername},
        {"socks5 password", svSocks5, "127.0.0.1", 5, 256, TSocksFailure::LongPassword},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // This reply is never read, because the overlong field is refused before anything is sent.
        TSetup s(c.Version, true, "\x05\x02\x01\x00"s);
        s.Info.Username.assign(c.UserLength, 'u');
        s.Info.Password.assign(c.PasswordLength, 'p');
        try {
            s.Handler.Open(c.Host, 80);
            ADD_FAILURE() << "no failure";
        } catch (const ESocksError& e) {
            EXPECT_EQ(e.SocksFailure(), c.Failure);
            EXPECT_NE(std::string(e.what()).find("at most 255"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(s.Info.Password), std::string::npos);
        }
        EXPECT_EQ(s.Script->Sent, "");
    }
    // 255 bytes is still a valid field.
    TSetup s(svSocks5, true, kS5Auth + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
    s.Info.Username.assign(255, 'u');
    s.Info.Password.assign(255, 'p');
    EXPECT_NO_THROW(s.Handler.Open(std::string(255, 'h'), 80));
}

TEST(Socks, Socks4TargetThatCannotBeResolvedFails)
{
    TSetup s(svSocks4, false, "\x00\x5A\x00\x00\x00\x00\x00\x00"s);
    try {
        // SOCKS4 needs an address before the request can be written, so a name the resolver
        // rejects fails after exactly one lookup with nothing sent.
        s.Handler.Open("unknown.test", 80);
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::Resolve);
        EXPECT_NE(std::string(e.what()).find("unknown.test"), std::string::npos);
    }
    EXPECT_EQ(s.Resolves, 1);
    EXPECT_EQ(s.Script->Sent, "");
}

TEST(Socks, ProxyThatCannotBeReachedFailsWithTheConnectError)
{
    TSetup s(svSocks5, false, kS5Ok);
    s.Script->RefuseConnect = true;
    try {
        s.Handler.Open("127.0.0.1", 80);
        ADD_FAILURE() << "no failure";
    } catch (const ENetError& e) {
        EXPECT_EQ(e.Failure(), TNetFailure::Connect);
        // The message names the proxy, not the target, because the proxy is what could not be
        // reached.
        EXPECT_NE(std::string(e.what()).find("proxy.test:1080"), std::string::npos);
    }
}

// Raises n until the negotiation gets through: each failing step must end
// in an ENetError of the step's kind, with nothing left open.
TEST(Socks, AFailureAtAnyStepEndsTheNegotiationCleanly)
{
    for (const TGoodCase& c : kGoodCases) {
        for (const bool asTimeout : {false, true}) {
            for (const bool shortSend : {false, true}) {
                SCOPED_TRACE(std::string(c.Name) + (asTimeout ? ", time-out" : "") + (shortSend ? ", short send" : ""));
                bool succeeded = false;
                // FailAt makes the n-th scripted operation fail and Ops counts the operations
                // tried. n rises until an Open gets through, with 40 as the upper bound.
                for (int n = 0; n < 40 && !succeeded; ++n) {
                    SCOPED_TRACE("failing operation " + std::to_string(n));
                    TSetup s(c.Version, c.Auth, c.Reply + kTarget);
                    s.Script->Chunk = 2;
                    s.Script->FailAt = n;
                    s.Script->FailAsTimeout = asTimeout;
                    s.Script->ShortSend = shortSend;
                    try {
                        s.Handler.Open(c.Host, c.Port);
                        succeeded = true;
                        // On success the injected failure was never reached, so no more than n
                        // operations ran.
                        EXPECT_LE(s.Script->Ops, n);
                    } catch (const ESocksError& e) {
                        // Only a shortened send may turn into a SOCKS SendFailed error rather than
                        // the script's own failure.
                        EXPECT_TRUE(shortSend);
                        EXPECT_EQ(e.SocksFailure(), TSocksFailure::SendFailed);
                        EXPECT_FALSE(s.Handler.Connected());
                    } catch (const ENetError& e) {
                        // Ops equal to n + 1 shows the failing operation was the last one tried,
                        // so nothing ran after the failure.
                        EXPECT_EQ(s.Script->Ops, n + 1);
                        if (asTimeout) {
                            EXPECT_EQ(e.Failure(), TNetFailure::TimedOut);
                        } else {
                            EXPECT_TRUE(e.Failure() == TNetFailure::Send || e.Failure() == TNetFailure::Recv);
                        }
                        EXPECT_FALSE(s.Handler.Connected());
                    }
                }
                EXPECT_TRUE(succeeded);
            }
        }
    }
}

TEST(Socks, DottedAddressesAreRecognisedStrictly)
{
    struct TCase {
        const char* Text;
        bool Valid;
        platform::Ipv4Address Address;
    };
    // Octets above 255, missing or extra parts, an empty part, a trailing blank and a four-digit
    // octet with leading zeros are all refused.
    const TCase cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"256.0.0.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"0001.2.3.4", false, {}},
        {"localhost", false, {}},
        {"", false, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        platform::Ipv4Address ip{9, 9, 9, 9};
        EXPECT_EQ(ParseDottedIpv4(c.Text, ip), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(ip, c.Address);
        }
    }
}

}  // namespace
