/*
 * Runs the client's side of a SOCKS 4, 4A or 5 negotiation on a connection already open to the
 * proxy, so that when it returns, the next byte read is the target's. SocksNegotiate picks the
 * protocol from the settings' version. Each protocol function builds a TSocksClient, checks the
 * target and credential lengths before sending anything, sends each request in one Send and reads
 * each reply in exact sizes. Every failure throws ESocksError with a named failure, the proxy's
 * code when it sent one (-1 otherwise), and a message that names the proxy. ParseDottedIpv4
 * decides whether the target goes as an address or as a name.
 */
#include "uSocks.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The mask keeps the result to one byte, so it is always two digits: 0x1A3 gives "A3" and 2 gives
// "02".
std::string Hex2(int AValue)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", AValue & 0xFF);
    return text;
}

// One negotiation: the connection, the proxy's name for messages, and the
// exact reads and writes the protocol needs.
class TSocksClient {
public:
    TSocksClient(TIdConnection& AConn, const TIdSocksInfo& AInfo, const char* AVersionName)
        : FConn(AConn), FPrefix(std::string(AVersionName) + " proxy " + AInfo.Host + ":" + std::to_string(AInfo.Port) + ": ")
    {
    }

    // Fail always throws, so the callers need no return or break after it; the SOCKS 4 switch
    // cases rely on this and do not fall through.
    [[noreturn]] void Fail(TSocksFailure AFailure, int ACode, const std::string& AWhat) const
    {
        throw ESocksError(AFailure, ACode, FPrefix + AWhat);
    }

    // A request goes in one send; a proxy that takes less is a failure.
    void SendAll(const std::string& ABytes)
    {
        // A short send is not retried: the part already sent has left the proxy's parser in an
        // unknown state.
        if (FConn.Send(ABytes.data(), ABytes.size()) != ABytes.size()) {
            Fail(TSocksFailure::SendFailed, -1, "the request could not be sent whole");
        }
    }

    // Exactly ACount bytes of the reply; a close before is a failure.
    std::string ReadExact(std::size_t ACount, const char* AWhat)
    {
        // The reply must be filled completely, because the bytes after it belong to the next step
        // or to the target.
        std::string out(ACount, '\0');
        std::size_t got = 0;
        while (got < ACount) {
            const std::size_t n = FConn.Recv(&out[got], ACount - got);
            // A Recv of 0 means the proxy closed. The message separates a close before any reply
            // byte from a close partway; for example, 3 of 8 bytes gives "in the middle of".
            if (n == 0) {
                Fail(TSocksFailure::Closed, -1,
                     std::string("the proxy closed the connection ") + (got == 0 ? "instead of " : "in the middle of ") +
                         AWhat);
            }
            got += n;
        }
        return out;
    }

private:
    TIdConnection& FConn;
    std::string FPrefix;
};

// The cast to unsigned lets codes above 127, such as 0xFF, compare as 0..255 instead of as
// negative chars.
std::uint8_t Byte(const std::string& AText, std::size_t AIndex)
{
    return static_cast<std::uint8_t>(AText[AIndex]);
}

// The port goes in network order, high byte first: 1080 (0x0438) gives the bytes 04 38.
// CheckLengths has already kept it within 1..65535.
void AppendPort(std::string& AOut, int APort)
{
    AOut += static_cast<char>((APort >> 8) & 0xFF);
    AOut += static_cast<char>(APort & 0xFF);
}

// Runs before any byte is sent, so a value that cannot be encoded fails without the proxy seeing
// anything. Each limit is 255 because SOCKS 5 carries these lengths in a single byte; SOCKS 4
// shares the same checks.
void CheckLengths(TSocksClient& AClient, const TIdSocksInfo& AInfo, const std::string& AHost, int APort)
{
    if (AHost.empty() || APort < 1 || APort > 65535) {
        AClient.Fail(TSocksFailure::BadTarget, -1,
                     "no valid target (\"" + PrintableText(AHost) + "\", port " + std::to_string(APort) + ")");
    }
    if (AHost.size() > 255) {
        AClient.Fail(TSocksFailure::LongHostName, -1,
                     "the target host name is " + std::to_string(AHost.size()) + " bytes long, at most 255 can be sent");
    }
    // Credentials are checked only when they will be sent.
    if (AInfo.Authentication == saUsernamePassword) {
        if (AInfo.Username.size() > 255) {
            AClient.Fail(TSocksFailure::LongUsername, -1,
                         "the user name is " + std::to_string(AInfo.Username.size()) +
                             " bytes long, at most 255 can be sent");
        }
        if (AInfo.Password.size() > 255) {
            AClient.Fail(TSocksFailure::LongPassword, -1,
                         "the password is " + std::to_string(AInfo.Password.size()) + " bytes long, at most 255 can be sent");
        }
    }
}

// SOCKS 4 and 4A:
//
//   request  +----+----+----+----+----+----+----+----+----+----+....+----+
//            | VN | CD | DSTPORT |      DSTIP        | USERID       |NULL|
//            +----+----+----+----+----+----+----+----+----+----+....+----+
//               4    1      2              4           variable       1
//   4A: DSTIP is 0.0.0.x (x not 0) and the host name follows, ended by NULL.
//
//   reply    +----+----+----+----+----+----+----+----+
//            | VN | CD | DSTPORT |      DSTIP        |
//            +----+----+----+----+----+----+----+----+
//               0   90 granted, 91 rejected, 92 no identd, 93 identd mismatch
void Socks4(TIdConnection& AConn, const TIdSocksInfo& AInfo, const std::string& AHost, int APort,
            const TIdResolver& AResolver)
{
    const bool extended = AInfo.Version == svSocks4A;
    TSocksClient client(AConn, AInfo, extended ? "SOCKS4A" : "SOCKS4");
    CheckLengths(client, AInfo, AHost, APort);

    platform::Ipv4Address ip{};
    bool sendName = false;
    // A target that is already a dotted address goes as that address in both variants; only a name
    // is treated differently.
    if (!ParseDottedIpv4(AHost, ip)) {
        if (extended) {
            ip = {0, 0, 0, 1};
            sendName = true;
        } else {
            // Plain SOCKS 4 can only name an address, so the name is resolved locally through the
            // caller's resolver.
            ip = AResolver(AHost);
        }
    }
    std::string request;
    // Version 4, then command 1 (CONNECT).
    request += '\x04';
    request += '\x01';
    AppendPort(request, APort);
    request.append(reinterpret_cast<const char*>(ip.data()), ip.size());
    // Without credentials the user id is empty, and only its terminating zero is sent.
    if (AInfo.Authentication == saUsernamePassword) {
        request += AInfo.Username;
    }
    request += '\0';
    if (sendName) {
        request += AHost;
        request += '\0';
    }
    client.SendAll(request);

    // The reply is always 8 bytes. DSTPORT and DSTIP are read but not used, so nothing of the
    // reply is left in the connection.
    const std::string reply = client.ReadExact(8, extended ? "the SOCKS4A reply" : "the SOCKS4 reply");
    // Some proxies answer with 4 where 0 belongs; both mean this protocol.
    if (Byte(reply, 0) != 0 && Byte(reply, 0) != 4) {
        client.Fail(TSocksFailure::BadVersion, Byte(reply, 0),
                    "the reply has version " + std::to_string(Byte(reply, 0)) + " instead of 0");
    }
    const int code = Byte(reply, 1);
    switch (code) {
    case 90:
        return;
    case 91:
        client.Fail(TSocksFailure::Rejected, code, "request rejected or failed (reply 91)");
    case 92:
        client.Fail(TSocksFailure::NoIdentd, code, "request rejected: the proxy cannot reach our identd (reply 92)");
    case 93:
        client.Fail(TSocksFailure::IdentdMismatch, code,
                    "request rejected: identd reports another user id (reply 93)");
    default:
        client.Fail(TSocksFailure::Rejected, code, "request rejected with unknown code " + std::to_string(code));
    }
}

// SOCKS 5, RFC 1928 section 3 (methods), 4 (request), 6 (reply); RFC 1929
// section 2 (user name and password):
//
//   greeting  05 NMETHODS METHODS...        -> 05 METHOD (FF: none acceptable)
//   auth      01 ULEN UNAME PLEN PASSWD     -> 01 STATUS (00: success)
//   request   05 01 00 ATYP DST.ADDR DST.PORT
//   reply     05 REP 00 ATYP BND.ADDR BND.PORT
//   ATYP 01: 4 bytes, 03: a length byte and a name, 04: 16 bytes.
void Socks5(TIdConnection& AConn, const TIdSocksInfo& AInfo, const std::string& AHost, int APort)
{
    TSocksClient client(AConn, AInfo, "SOCKS5");
    CheckLengths(client, AInfo, AHost, APort);
    const bool withAuth = AInfo.Authentication == saUsernamePassword;

    // With credentials both methods are offered: the proxy may still choose
    // to need none.
    client.SendAll(withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    const std::string choice = client.ReadExact(2, "the SOCKS5 method choice");
    if (Byte(choice, 0) != 5) {
        client.Fail(TSocksFailure::BadVersion, Byte(choice, 0),
                    "the method choice has version " + std::to_string(Byte(choice, 0)) + " instead of 5");
    }
    const int method = Byte(choice, 1);
    if (method == 0xFF) {
        client.Fail(TSocksFailure::NoMethod, method,
                    withAuth ? "the proxy accepts neither no authentication nor user name and password"
                             : "the proxy requires authentication, and none is configured");
    }
    // Method 2 is accepted only when it was offered. A proxy that picks 2 without credentials
    // reaches the else branch and fails as UnofferedMethod.
    if (method == 0x02 && withAuth) {
        std::string auth;
        auth += '\x01';
        // These single length bytes cannot overflow, because CheckLengths capped both lengths at
        // 255.
        auth += static_cast<char>(AInfo.Username.size());
        auth += AInfo.Username;
        auth += static_cast<char>(AInfo.Password.size());
        auth += AInfo.Password;
        client.SendAll(auth);
        const std::string status = client.ReadExact(2, "the authentication reply");
        // The sub-negotiation's version is 1; some proxies answer with 5.
        if (Byte(status, 0) != 1 && Byte(status, 0) != 5) {
            client.Fail(TSocksFailure::AuthBadVersion, Byte(status, 0),
                        "the authentication reply has version " + std::to_string(Byte(status, 0)) + " instead of 1");
        }
        if (Byte(status, 1) != 0) {
            client.Fail(TSocksFailure::AuthRefused, Byte(status, 1),
                        "user name or password refused (status " + std::to_string(Byte(status, 1)) + ")");
        }
    } else if (method != 0x00) {
        client.Fail(TSocksFailure::UnofferedMethod, method,
                    "the proxy chose authentication method " + Hex2(method) + ", which was not offered");
    }

    // Version 5, CONNECT, and the reserved zero byte.
    std::string request("\x05\x01\x00", 3);
    platform::Ipv4Address ip{};
    if (ParseDottedIpv4(AHost, ip)) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(ip.data()), ip.size());
    } else {
        // The proxy resolves the name: the target may be known only to it.
        request += '\x03';
        request += static_cast<char>(AHost.size());
        request += AHost;
    }
    AppendPort(request, APort);
    client.SendAll(request);

    // The reply's length depends on its address type, so the fixed head is read first.
    const std::string head = client.ReadExact(4, "the SOCKS5 reply");
    if (Byte(head, 0) != 5) {
        client.Fail(TSocksFailure::BadVersion, Byte(head, 0),
                    "the reply has version " + std::to_string(Byte(head, 0)) + " instead of 5");
    }
    const int code = Byte(head, 1);
    if (code != 0) {
        client.Fail(TSocksFailure::ReplyFailure, code, Socks5ReplyText(code) + " (reply " + std::to_string(code) + ")");
    }
    std::size_t rest = 0;
    switch (Byte(head, 3)) {
    case 0x01:
        rest = 4 + 2;
        break;
    case 0x03:
        // For a name, a length byte follows the head. For example, length 11 gives rest = 11 + 2 =
        // 13 bytes still to read.
        rest = static_cast<std::size_t>(Byte(client.ReadExact(1, "the SOCKS5 reply"), 0)) + 2;
        break;
    case 0x04:
        rest = 16 + 2;
        break;
    default:
        client.Fail(TSocksFailure::BadAddressType, Byte(head, 3),
                    "the reply has unknown address type " + std::to_string(Byte(head, 3)));
    }
    // The bound address is of no use here, but its bytes are not the target's.
    client.ReadExact(rest, "the SOCKS5 reply");
}

}  // namespace

bool ParseDottedIpv4(const std::string& AText, platform::Ipv4Address& AOut)
{
    platform::Ipv4Address ip{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= AText.size() || AText[pos] != '.') {
                return false;
            }
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        while (pos < AText.size() && AText[pos] >= '0' && AText[pos] <= '9' && digits < 4) {
            value = value * 10 + (AText[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ip[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (pos != AText.size()) {
        return false;
    }
    AOut = ip;
    return true;
}

// Codes 0 to 8 have fixed texts; any other code, such as 9, gives "unassigned failure code".
std::string Socks5ReplyText(int ACode)
{
    switch (ACode) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned failure code";
    }
}

void SocksNegotiate(TIdConnection& AConn, const TIdSocksInfo& AInfo, const std::string& AHost, int APort,
                    const TIdResolver& AResolver)
{
    switch (AInfo.Version) {
    case svSocks4:
    case svSocks4A:
        Socks4(AConn, AInfo, AHost, APort, AResolver);
        return;
    case svSocks5:
        Socks5(AConn, AInfo, AHost, APort);
        return;
    // With no SOCKS configured, the connection is left untouched and goes straight to the target.
    case svNoSocks:
        return;
    }
}
