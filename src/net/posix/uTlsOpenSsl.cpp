// TLS natively through OpenSSL. The library never touches the transport:
// it reads and writes two memory BIOs, and this file moves their bytes over
// the connection, so that time-outs and proxy tunnels stay the transport's.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/scoped.h"
#include "uSocks.h"
#include "uTls.h"

namespace {

// Deleters for platform::Scoped, one per OpenSSL object type; a null pointer is the handle of no
// object.
struct TSslCtxFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(SSL_CTX* AP) const { SSL_CTX_free(AP); }
};
struct TSslFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(SSL* AP) const { SSL_free(AP); }
};
struct TBioFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(BIO* AP) const { BIO_free(AP); }
};

// The oldest queued OpenSSL error as text; the queue is emptied.
std::string OpenSslErrors()
{
    std::string out;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        // Only the first code becomes text, but the loop pops every queued error so none is left
        // to be reported by a later call.
        if (out.empty()) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            out = text;
        }
    }
    return out;
}

// Sorts a certificate check result into the kinds callers tell apart: a name or address mismatch,
// a certificate or revocation list outside its dates, a revocation; any other result is Untrusted.
TTlsFailure FailureOfVerify(long AResult)
{
    switch (AResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TTlsFailure::WrongName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID: return TTlsFailure::Expired;
    case X509_V_ERR_CERT_REVOKED: return TTlsFailure::Revoked;
    default: return TTlsFailure::Untrusted;
    }
}

class TOpenSslConnection : public TIdConnection {
public:
    // The handshake runs before the constructor returns and every failure throws TlsError naming
    // host:port, so a constructed connection is always established.
    TOpenSslConnection(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                       const TTlsOptions& AOptions)
        : FInner(std::move(AInner)), FServer(AHost + ":" + std::to_string(APort)), FBuffer(16384)
    {
        // Errors left in the thread's queue by earlier calls would otherwise be reported as this
        // connection's.
        ERR_clear_error();
        FCtx.Reset(SSL_CTX_new(TLS_client_method()));
        if (!FCtx.IsValid()) {
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        // Versions below TLS 1.2 are refused, and with SSL_VERIFY_PEER the handshake fails unless
        // the server's chain verifies against the roots loaded next.
        SSL_CTX_set_min_proto_version(FCtx.Get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(FCtx.Get(), SSL_VERIFY_PEER, nullptr);
        // An empty CaFile means the system's default roots; otherwise only the roots in that file
        // are trusted.
        const int loaded = AOptions.CaFile.empty()
                               ? SSL_CTX_set_default_verify_paths(FCtx.Get())
                               : SSL_CTX_load_verify_locations(FCtx.Get(), AOptions.CaFile.c_str(), nullptr);
        if (loaded != 1) {
            Fail(TTlsFailure::Untrusted, "no trusted roots: " + OpenSslErrors());
        }
        FSsl.Reset(SSL_new(FCtx.Get()));
        if (!FSsl.IsValid()) {
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        platform::Scoped<BIO*, TBioFree> in(BIO_new(BIO_s_mem()));
        platform::Scoped<BIO*, TBioFree> out(BIO_new(BIO_s_mem()));
        if (!in.IsValid() || !out.IsValid()) {
            Fail(TTlsFailure::Handshake, "out of memory");
        }
        // SSL_set_bio takes ownership of both BIOs, so the guards give them up just before; a
        // throw before this point frees them.
        FIn = in.Take();
        FOut = out.Take();
        SSL_set_bio(FSsl.Get(), FIn, FOut);
        // Info is a static callback; the app data leads it back to this object.
        SSL_set_app_data(FSsl.Get(), this);
        SSL_set_info_callback(FSsl.Get(), &TOpenSslConnection::Info);

        platform::Ipv4Address address{};
        // SNI carries only a DNS name, so a dotted IPv4 host sends none; SSL_set1_host below still
        // checks it against the certificate's IP addresses.
        if (!ParseDottedIpv4(AHost, address)) {
            SSL_set_tlsext_host_name(FSsl.Get(), AHost.c_str());
        }
        // Checks a name against the DNS names (or an address against the IP
        // addresses) of the certificate during the handshake.
        if (SSL_set1_host(FSsl.Get(), AHost.c_str()) != 1) {
            Fail(TTlsFailure::Handshake, "cannot check the name " + PrintableText(AHost));
        }
        Handshake();
    }

    // Each SSL_write_ex only encrypts into FOut; Flush puts those records on FInner before the
    // result is checked. Loops until all of ASize is written or throws, so the full size is
    // returned.
    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        std::size_t done = 0;
        while (done < ASize) {
            std::size_t written = 0;
            const int r = SSL_write_ex(FSsl.Get(), static_cast<const char*>(AData) + done, ASize - done, &written);
            Flush();
            if (r != 1) {
                Fail(TTlsFailure::Record, "cannot send: " + OpenSslErrors());
            }
            done += written;
        }
        return ASize;
    }

    // Time-outs stay the inner transport's, since Fill reads through it.
    void SetReadTimeout(unsigned AMs) override { FInner->SetReadTimeout(AMs); }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        // After close_notify or a clean close, every later call reports the end again without
        // touching OpenSSL.
        if (FClosed) {
            return 0;
        }
        for (;;) {
            std::size_t got = 0;
            const int r = SSL_read_ex(FSsl.Get(), AData, ASize, &got);
            // A renegotiation begun during this read becomes a failure here; Info only records it.
            CheckRenegotiation();
            if (r == 1) {
                return got;
            }
            const int error = SSL_get_error(FSsl.Get(), r);
            // The peer sent close_notify: a clean end of the stream.
            if (error == SSL_ERROR_ZERO_RETURN) {
                FClosed = true;
                return 0;
            }
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                Fail(TTlsFailure::Record, "cannot receive: " + OpenSslErrors());
            }
            // Whatever OpenSSL wrote goes out before waiting for the peer; on WANT_WRITE the read
            // is simply retried.
            Flush();
            if (error == SSL_ERROR_WANT_READ && !Fill()) {
                // Bytes still in FIn or decrypted but unread mean a record was cut off, not a
                // clean end.
                if (BIO_ctrl_pending(FIn) > 0 || SSL_has_pending(FSsl.Get())) {
                    Fail(TTlsFailure::Record, "the connection closed in the middle of a record");
                }
                // Closed without close_notify: the HTTP length decides
                // whether anything is missing, as on a plain connection.
                FClosed = true;
                return 0;
            }
        }
    }

private:
    [[noreturn]] void Fail(TTlsFailure AFailure, const std::string& ADetail) const
    {
        throw TlsError(AFailure, FServer, ADetail);
    }

    // Called by OpenSSL on state changes; a handshake starting after the first one completed marks
    // a renegotiation, which the next Recv refuses.
    static void Info(const SSL* ASsl, int AWhere, int)
    {
        auto* self = static_cast<TOpenSslConnection*>(SSL_get_app_data(ASsl));
        if (self != nullptr && (AWhere & SSL_CB_HANDSHAKE_START) != 0 && self->FEstablished) {
            self->FRenegotiating = true;
        }
    }

    void CheckRenegotiation() const
    {
        if (FRenegotiating) {
            Fail(TTlsFailure::Renegotiation, "");
        }
    }

    // Drives SSL_connect over the memory BIOs: each step's output is flushed first, then on
    // WANT_READ the peer's next bytes are fed in and the step repeats.
    void Handshake()
    {
        for (;;) {
            const int r = SSL_connect(FSsl.Get());
            Flush();
            if (r == 1) {
                break;
            }
            const int error = SSL_get_error(FSsl.Get(), r);
            if (error == SSL_ERROR_WANT_READ) {
                if (!Fill()) {
                    Fail(TTlsFailure::Handshake, "the server closed the connection");
                }
                continue;
            }
            // A verification result other than X509_V_OK explains the failure better than the
            // error queue, which is drained so nothing stale remains.
            const long verify = SSL_get_verify_result(FSsl.Get());
            if (verify != X509_V_OK) {
                OpenSslErrors();
                Fail(FailureOfVerify(verify), X509_verify_cert_error_string(verify));
            }
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        // Set only now, so that Info does not take the first handshake for a renegotiation.
        FEstablished = true;
    }

    // Sends what OpenSSL has written.
    void Flush()
    {
        for (;;) {
            // At most FBuffer's size per pass; a result of 0 or less means FOut is empty.
            const int n = BIO_read(FOut, FBuffer.data(), static_cast<int>(FBuffer.size()));
            if (n <= 0) {
                return;
            }
            for (std::size_t sent = 0; sent < static_cast<std::size_t>(n);) {
                const std::size_t k = FInner->Send(FBuffer.data() + sent, static_cast<std::size_t>(n) - sent);
                // A send of zero bytes would never advance the loop, so it counts as a failure.
                if (k == 0) {
                    throw ENetError(TNetFailure::Send, "cannot send to " + FServer);
                }
                sent += k;
            }
        }
    }

    // Hands OpenSSL what the peer sent next; false when the peer has closed.
    bool Fill()
    {
        // A zero count is the inner transport's end of the connection.
        const std::size_t n = FInner->Recv(FBuffer.data(), FBuffer.size());
        if (n == 0) {
            return false;
        }
        // A memory BIO grows to take what is written, so a short write means an allocation failed.
        if (BIO_write(FIn, FBuffer.data(), static_cast<int>(n)) != static_cast<int>(n)) {
            Fail(TTlsFailure::Record, "out of memory");
        }
        return true;
    }

    std::unique_ptr<TIdConnection> FInner;
    std::string FServer;
    // Shared by Flush and Fill, which never run at the same time.
    std::vector<char> FBuffer;
    // Declared before FSsl so that FSsl is destroyed first; freeing the SSL also frees FIn and
    // FOut, and FInner, declared first, outlives both.
    platform::Scoped<SSL_CTX*, TSslCtxFree> FCtx;
    platform::Scoped<SSL*, TSslFree> FSsl;
    BIO* FIn = nullptr;   // owned by FSsl
    BIO* FOut = nullptr;  // owned by FSsl
    bool FEstablished = false;
    // Set from the Info callback, turned into a failure after each read.
    bool FRenegotiating = false;
    bool FClosed = false;
};

}  // namespace

// Wraps an open connection in TLS for AHost; the result owns AInner and has finished its handshake
// when returned.
std::unique_ptr<TIdConnection> TlsConnect(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                                          const TTlsOptions& AOptions)
{
    return std::make_unique<TOpenSslConnection>(std::move(AInner), AHost, APort, AOptions);
}
