// SOCKS 4, 4A (the SOCKS 4 extension for names) and 5 (RFC 1928) with user
// name and password (RFC 1929): the client's side of the negotiation, run on
// a connection already open to the proxy.
#pragma once
#include <string>

#include "uIOHandler.h"

// One named failure per step, so that a log says what the proxy did.
enum class TSocksFailure {
    LongHostName,     // a target name over 255 bytes
    LongUsername,     // a user name over 255 bytes
    LongPassword,     // a password over 255 bytes
    BadTarget,        // an empty target name or a port outside 1..65535
    Closed,           // the proxy closed the connection in the middle
    SendFailed,       // the proxy took fewer bytes than the request has
    BadVersion,       // a reply of another protocol version
    Rejected,         // SOCKS 4 reply 91, or an unknown SOCKS 4 code
    NoIdentd,         // SOCKS 4 reply 92
    IdentdMismatch,   // SOCKS 4 reply 93
    NoMethod,         // SOCKS 5: none of the offered methods is acceptable
    UnofferedMethod,  // SOCKS 5: the proxy chose a method that was not offered
    AuthBadVersion,   // RFC 1929 reply of another version
    AuthRefused,      // RFC 1929: user name or password refused
    ReplyFailure,     // SOCKS 5 reply code 1..8 or an unassigned one
    BadAddressType,   // SOCKS 5 reply with an unknown address type
};

class ESocksError : public ENetError {
public:
    ESocksError(TSocksFailure AFailure, int AReplyCode, const std::string& AMessage)
        : ENetError(TNetFailure::Socks, AMessage), FSocksFailure(AFailure), FReplyCode(AReplyCode)
    {
    }
    TSocksFailure SocksFailure() const { return FSocksFailure; }
    int ReplyCode() const { return FReplyCode; }  // the proxy's code, -1 when none

private:
    TSocksFailure FSocksFailure;
    int FReplyCode;
};

// Asks the proxy at the other end of AConn for a connection to AHost:APort,
// as AInfo says (version, credentials). On return the next byte of AConn is
// the target's. Throws ESocksError, or the connection's ENetError.
// AResolver gives the address that a SOCKS 4 request names.
void SocksNegotiate(TIdConnection& AConn, const TIdSocksInfo& AInfo, const std::string& AHost, int APort,
                    const TIdResolver& AResolver);

// "a.b.c.d", four decimal parts of 0..255 and nothing else.
bool ParseDottedIpv4(const std::string& AText, platform::Ipv4Address& AOut);

// The meaning of a SOCKS 5 reply code ("connection refused" for 5).
std::string Socks5ReplyText(int ACode);
