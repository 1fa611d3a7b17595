// An in-memory TLS server for the client's TLS layer (native builds): an
// OpenSSL server driven by the client's own Send and Recv calls, handing its
// bytes over a few at a time (records cut anywhere) or all at once (several
// records in one read). It answers the first request with a fixed body in
// many records and then closes with close_notify; it can ask for a new
// handshake in the middle of the body, or speak only an old protocol. Each
// delivery can take a time of its own on a clock the client can read.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "uIOHandler.h"

struct TTlsPeerSetup {
    std::string CertFile;
    std::string KeyFile;
    std::string Body;
    std::size_t Chunk = 1 << 20;  // most bytes one Recv hands over
    int MaxVersion = 0;           // e.g. TLS1_2_VERSION; 0: the library's newest
    int MinVersion = 0;
    bool Renegotiate = false;     // asks for a new handshake after half the body
    bool CloseAfterHello = false; // closes instead of answering the client's hello
    unsigned RecvMs = 0;          // the time each delivery takes on the state's clock
};

struct TTlsPeerState {
    std::string ServerName;  // the SNI the client sent
    std::string Request;     // the plain bytes the client sent
    // The server's clock, moved on by each delivery; a delivery longer than
    // the read time-out the client set fails after that time-out.
    std::uint64_t Now = 0;
    unsigned ReadTimeoutMs = 0;  // 0: none set
};

class TTlsPeer : public TIdConnection {
public:
    TTlsPeer(const TTlsPeerSetup& ASetup, std::shared_ptr<TTlsPeerState> AState)
        : FSetup(ASetup), FState(std::move(AState))
    {
        FCtx = SSL_CTX_new(TLS_server_method());
        if (FSetup.MinVersion != 0) {
            // Old protocols need the lowest security level to be offered at all.
            SSL_CTX_set_security_level(FCtx, 0);
            SSL_CTX_set_min_proto_version(FCtx, FSetup.MinVersion);
        }
        if (FSetup.MaxVersion != 0) {
            SSL_CTX_set_max_proto_version(FCtx, FSetup.MaxVersion);
        }
        if (SSL_CTX_use_certificate_chain_file(FCtx, FSetup.CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(FCtx, FSetup.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: cannot load " + FSetup.CertFile);
        }
        FSsl = SSL_new(FCtx);
        FIn = BIO_new(BIO_s_mem());
        FOut = BIO_new(BIO_s_mem());
        SSL_set_bio(FSsl, FIn, FOut);
        SSL_set_accept_state(FSsl);
    }
    ~TTlsPeer() override
    {
        SSL_free(FSsl);
        SSL_CTX_free(FCtx);
    }
    TTlsPeer(const TTlsPeer&) = delete;
    TTlsPeer& operator=(const TTlsPeer&) = delete;

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        if (FClosed) {
            throw ENetError(TNetFailure::Send, "the test server has closed");
        }
        BIO_write(FIn, AData, static_cast<int>(ASize));
        Pump();
        return ASize;
    }

    void SetReadTimeout(unsigned AMs) override { FState->ReadTimeoutMs = AMs; }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        Pump();
        const std::size_t n = std::min({ASize, FSetup.Chunk, FPending.size()});
        if (n > 0 && FState->ReadTimeoutMs != 0 && FSetup.RecvMs > FState->ReadTimeoutMs) {
            FState->Now += FState->ReadTimeoutMs;
            throw ENetError(TNetFailure::TimedOut, "no data from the test server");
        }
        FState->Now += n > 0 ? FSetup.RecvMs : 0;
        FPending.copy(static_cast<char*>(AData), n);
        FPending.erase(0, n);
        return n;  // 0: nothing more will come, the server has closed
    }

private:
    void Pump()
    {
        if (!FEstablished && !FClosed) {
            if (FSetup.CloseAfterHello && BIO_ctrl_pending(FIn) > 0) {
                FClosed = true;
                return;
            }
            if (SSL_do_handshake(FSsl) == 1) {
                FEstablished = true;
                const char* name = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name);
                FState->ServerName = name != nullptr ? name : "";
            }
            ERR_clear_error();
        }
        if (FEstablished && !FAnswered) {
            char buf[4096];
            std::size_t n = 0;
            while (SSL_read_ex(FSsl, buf, sizeof buf, &n) == 1) {
                FState->Request.append(buf, n);
            }
            ERR_clear_error();
            if (FState->Request.find("\r\n\r\n") != std::string::npos) {
                Answer();
            }
        }
        Drain();
    }

    void Answer()
    {
        FAnswered = true;
        const std::string& body = FSetup.Body;
        // Records of a few KiB, so that one read can hold several.
        const std::size_t piece = 3000;
        for (std::size_t i = 0; i < body.size(); i += piece) {
            if (FSetup.Renegotiate && i >= body.size() / 2 && !FRenegotiated) {
                FRenegotiated = true;
                SSL_renegotiate(FSsl);
                SSL_do_handshake(FSsl);
                ERR_clear_error();
                Drain();
            }
            SSL_write(FSsl, body.data() + i, static_cast<int>(std::min(piece, body.size() - i)));
        }
        SSL_shutdown(FSsl);
        ERR_clear_error();
        FClosed = true;
    }

    void Drain()
    {
        char buf[16384];
        int n = 0;
        while ((n = BIO_read(FOut, buf, sizeof buf)) > 0) {
            FPending.append(buf, static_cast<std::size_t>(n));
        }
    }

    TTlsPeerSetup FSetup;
    std::shared_ptr<TTlsPeerState> FState;
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
    std::string FPending;
    bool FEstablished = false;
    bool FAnswered = false;
    bool FRenegotiated = false;
    bool FClosed = false;
};
