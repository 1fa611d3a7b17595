/*
 * Turns each TLS failure kind into an ETlsError whose message names the server and appends the
 * system's detail in parentheses when there is any.
 */
#include "uTls.h"

// For example, Expired for "host:443" with an empty detail gives "the certificate of host:443 has
// expired or is not yet valid", with nothing appended.
ETlsError TlsError(TTlsFailure AFailure, const std::string& AServer, const std::string& ADetail)
{
    const std::string detail = ADetail.empty() ? std::string() : " (" + ADetail + ")";
    switch (AFailure) {
    case TTlsFailure::Untrusted:
        return {AFailure, "the certificate of " + AServer + " is not trusted: its chain does not end at a trusted root" + detail};
    case TTlsFailure::WrongName:
        return {AFailure, "the certificate of " + AServer + " is for another name" + detail};
    case TTlsFailure::Expired:
        return {AFailure, "the certificate of " + AServer + " has expired or is not yet valid" + detail};
    case TTlsFailure::Revoked: return {AFailure, "the certificate of " + AServer + " has been revoked" + detail};
    case TTlsFailure::Handshake: return {AFailure, "the TLS handshake with " + AServer + " failed" + detail};
    case TTlsFailure::Renegotiation:
        return {AFailure, AServer + " asked for a new TLS handshake in the middle of the transfer, which is not allowed" + detail};
    case TTlsFailure::Record: return {AFailure, "TLS error on the connection to " + AServer + detail};
    }
    // Reached only for a value outside the listed enumerators, such as one produced by a cast.
    return {AFailure, "TLS error on the connection to " + AServer + detail};
}
