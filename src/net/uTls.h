// TLS over a connection already open to the target, directly or through a
// SOCKS or CONNECT tunnel: the handshake, the check of the server's chain
// against the system's trusted roots and of its name against the host asked
// for, then the records of the transfer. Schannel in the Windows build
// (win32/), OpenSSL natively (posix/).
#pragma once
#include <memory>
#include <string>

#include "uIOHandler.h"

// Why a TLS connection failed, one value per thing a log should tell apart.
enum class TTlsFailure {
    Untrusted,      // the chain does not end at a trusted root, or is broken
    WrongName,      // the certificate is for another name than the host
    Expired,        // the certificate (or one of its chain) is out of its validity
    Revoked,        // the certificate has been revoked
    Handshake,      // the handshake failed: no common protocol, an alert, bad bytes
    Renegotiation,  // the server asked for a new handshake in the middle
    Record,         // a record after the handshake could not be read or written
};

class ETlsError : public ENetError {
public:
    ETlsError(TTlsFailure AFailure, const std::string& AMessage) : ENetError(TNetFailure::Tls, AMessage), FTlsFailure(AFailure)
    {
    }
    TTlsFailure TlsFailure() const { return FTlsFailure; }

private:
    TTlsFailure FTlsFailure;
};

struct TTlsOptions {
    // Natively only: a PEM file of roots trusted instead of the system's
    // (tests have a CA of their own). The Windows build always uses the
    // system's store.
    std::string CaFile;
    // With a proxy configured, revocation data is not fetched: that would go
    // around the proxy. Only what the system has cached is consulted.
    bool ProxyConfigured = false;
    // How long the system may spend fetching revocation data, in total.
    unsigned RevocationTimeoutMs = 5000;
};

// Runs the TLS 1.2+ handshake for AHost on AInner and checks the server's
// certificate; the connection returned carries the plain bytes and owns
// AInner. AHost is the name (or address) of the URL, sent as SNI when it is a
// name. Throws ETlsError, or AInner's ENetError (time-outs included).
// Revocation is soft: a certificate known to be revoked is refused, one whose
// status cannot be learnt is not.
std::unique_ptr<TIdConnection> TlsConnect(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                                          const TTlsOptions& AOptions);

// The message of each failure, with "host:port" and the system's detail.
ETlsError TlsError(TTlsFailure AFailure, const std::string& AServer, const std::string& ADetail);
