// TLS natively through OpenSSL. The library never touches the transport:
// it reads and writes two memory BIOs, and this file moves their bytes over
// the connection, so that time-outs and proxy tunnels stay the transport's.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "uSocks.h"
#include "uTls.h"

namespace {

struct TSslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct TSslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// The oldest queued OpenSSL error as text; the queue is emptied.
std::string OpenSslErrors()
{
    std::string out;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        if (out.empty()) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            out = text;
        }
    }
    return out;
}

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
    TOpenSslConnection(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                       const TTlsOptions& AOptions)
        : FInner(std::move(AInner)), FServer(AHost + ":" + std::to_string(APort)), FBuffer(16384)
    {
        ERR_clear_error();
        FCtx.reset(SSL_CTX_new(TLS_client_method()));
        if (!FCtx) {
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        SSL_CTX_set_min_proto_version(FCtx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(FCtx.get(), SSL_VERIFY_PEER, nullptr);
        const int loaded = AOptions.CaFile.empty()
                               ? SSL_CTX_set_default_verify_paths(FCtx.get())
                               : SSL_CTX_load_verify_locations(FCtx.get(), AOptions.CaFile.c_str(), nullptr);
        if (loaded != 1) {
            Fail(TTlsFailure::Untrusted, "no trusted roots: " + OpenSslErrors());
        }
        FSsl.reset(SSL_new(FCtx.get()));
        if (!FSsl) {
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            Fail(TTlsFailure::Handshake, "out of memory");
        }
        SSL_set_bio(FSsl.get(), in, out);
        FIn = in;
        FOut = out;
        SSL_set_app_data(FSsl.get(), this);
        SSL_set_info_callback(FSsl.get(), &TOpenSslConnection::Info);

        platform::Ipv4Address address{};
        if (!ParseDottedIpv4(AHost, address)) {
            SSL_set_tlsext_host_name(FSsl.get(), AHost.c_str());
        }
        // Checks a name against the DNS names (or an address against the IP
        // addresses) of the certificate during the handshake.
        if (SSL_set1_host(FSsl.get(), AHost.c_str()) != 1) {
            Fail(TTlsFailure::Handshake, "cannot check the name " + PrintableText(AHost));
        }
        Handshake();
    }

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        std::size_t done = 0;
        while (done < ASize) {
            std::size_t written = 0;
            const int r = SSL_write_ex(FSsl.get(), static_cast<const char*>(AData) + done, ASize - done, &written);
            Flush();
            if (r != 1) {
                Fail(TTlsFailure::Record, "cannot send: " + OpenSslErrors());
            }
            done += written;
        }
        return ASize;
    }

    void SetReadTimeout(unsigned AMs) override { FInner->SetReadTimeout(AMs); }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        if (FClosed) {
            return 0;
        }
        for (;;) {
            std::size_t got = 0;
            const int r = SSL_read_ex(FSsl.get(), AData, ASize, &got);
            CheckRenegotiation();
            if (r == 1) {
                return got;
            }
            const int error = SSL_get_error(FSsl.get(), r);
            if (error == SSL_ERROR_ZERO_RETURN) {
                FClosed = true;
                return 0;
            }
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                Fail(TTlsFailure::Record, "cannot receive: " + OpenSslErrors());
            }
            Flush();
            if (error == SSL_ERROR_WANT_READ && !Fill()) {
                if (BIO_ctrl_pending(FIn) > 0 || SSL_has_pending(FSsl.get())) {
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

    void Handshake()
    {
        for (;;) {
            const int r = SSL_connect(FSsl.get());
            Flush();
            if (r == 1) {
                break;
            }
            const int error = SSL_get_error(FSsl.get(), r);
            if (error == SSL_ERROR_WANT_READ) {
                if (!Fill()) {
                    Fail(TTlsFailure::Handshake, "the server closed the connection");
                }
                continue;
            }
            const long verify = SSL_get_verify_result(FSsl.get());
            if (verify != X509_V_OK) {
                OpenSslErrors();
                Fail(FailureOfVerify(verify), X509_verify_cert_error_string(verify));
            }
            Fail(TTlsFailure::Handshake, OpenSslErrors());
        }
        FEstablished = true;
    }

    // Sends what OpenSSL has written.
    void Flush()
    {
        for (;;) {
            const int n = BIO_read(FOut, FBuffer.data(), static_cast<int>(FBuffer.size()));
            if (n <= 0) {
                return;
            }
            for (std::size_t sent = 0; sent < static_cast<std::size_t>(n);) {
                const std::size_t k = FInner->Send(FBuffer.data() + sent, static_cast<std::size_t>(n) - sent);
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
        const std::size_t n = FInner->Recv(FBuffer.data(), FBuffer.size());
        if (n == 0) {
            return false;
        }
        if (BIO_write(FIn, FBuffer.data(), static_cast<int>(n)) != static_cast<int>(n)) {
            Fail(TTlsFailure::Record, "out of memory");
        }
        return true;
    }

    std::unique_ptr<TIdConnection> FInner;
    std::string FServer;
    std::vector<char> FBuffer;
    std::unique_ptr<SSL_CTX, TSslCtxFree> FCtx;
    std::unique_ptr<SSL, TSslFree> FSsl;
    BIO* FIn = nullptr;   // owned by FSsl
    BIO* FOut = nullptr;  // owned by FSsl
    bool FEstablished = false;
    bool FRenegotiating = false;
    bool FClosed = false;
};

}  // namespace

std::unique_ptr<TIdConnection> TlsConnect(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                                          const TTlsOptions& AOptions)
{
    return std::make_unique<TOpenSslConnection>(std::move(AInner), AHost, APort, AOptions);
}
