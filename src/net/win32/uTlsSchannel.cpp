// TLS in the product: Schannel through SSPI on the transport's connection, so
// that SOCKS and CONNECT tunnels carry it. The only file that calls secur32
// and crypt32, neither of them a known DLL: a loader hardening step can
// delay-load both from here.
//
// Schannel is asked to leave the certificate alone (manual validation); the
// chain is built here and checked twice: the SSL policy (name, expiry, root)
// and every error bit of the chain's trust status, because some Schannel
// implementations pass the policy for a chain whose root is missing.
#define SECURITY_WIN32
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/scoped.h"
#include "uTls.h"

namespace {

constexpr std::size_t kMaxHandshakeBytes = 1 << 18;

std::string Hex(long ACode)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(ACode));
    return text;
}

std::wstring WidenAscii(const std::string& AText)
{
    // Host names are ASCII once they reach a URL; anything else is taken byte
    // for byte and then fails the name check, which is the right outcome.
    return std::wstring(AText.begin(), AText.end());
}

class TCredentials {
public:
    TCredentials()
    {
        const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        // Newer systems take the protocols to leave out, and with them TLS 1.3.
        TLS_PARAMETERS params{};
        params.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                        SP_PROT_TLS1_1_CLIENT;
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = flags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &params;
        TimeStamp expiry{};
        SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                                       &FHandle, &expiry);
        if (st != SEC_E_OK) {
            // Older systems know only this form: TLS 1.2 named explicitly,
            // which also enables it where it is off by default.
            SCHANNEL_CRED legacy{};
            legacy.dwVersion = SCHANNEL_CRED_VERSION;
            legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            legacy.dwFlags = flags;
            st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &legacy, nullptr, nullptr, &FHandle, &expiry);
        }
        FStatus = st;
        FValid = st == SEC_E_OK;
    }
    ~TCredentials()
    {
        if (FValid) {
            FreeCredentialsHandle(&FHandle);
        }
    }
    TCredentials(const TCredentials&) = delete;
    TCredentials& operator=(const TCredentials&) = delete;

    bool Valid() const { return FValid; }
    SECURITY_STATUS Status() const { return FStatus; }
    CredHandle* Handle() { return &FHandle; }

private:
    CredHandle FHandle{};
    SECURITY_STATUS FStatus = SEC_E_OK;
    bool FValid = false;
};

struct TCertFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(PCCERT_CONTEXT AP) const { CertFreeCertificateContext(AP); }
};
struct TChainFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(PCCERT_CHAIN_CONTEXT AP) const { CertFreeCertificateChain(AP); }
};
// A token that InitializeSecurityContextW allocated (ISC_REQ_ALLOCATE_MEMORY).
struct TContextBufferFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(void* AP) const { FreeContextBuffer(AP); }
};
using TContextBuffer = platform::Scoped<void*, TContextBufferFree>;

// Bits of a chain's trust status that only say revocation could not be
// learnt: revocation is soft, so these alone refuse nothing.
// SECURITY_FLAG_IGNORE_REVOCATION of wininet.h, which this file does not use.
constexpr DWORD kIgnoreRevocation = 0x00000080;
constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

TTlsFailure FailureOfPolicy(DWORD AError)
{
    switch (AError) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return TTlsFailure::WrongName;
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING): return TTlsFailure::Expired;
    case static_cast<DWORD>(CRYPT_E_REVOKED): return TTlsFailure::Revoked;
    default: return TTlsFailure::Untrusted;
    }
}

TTlsFailure FailureOfTrust(DWORD AStatus)
{
    if ((AStatus & CERT_TRUST_IS_REVOKED) != 0) {
        return TTlsFailure::Revoked;
    }
    if ((AStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        return TTlsFailure::Expired;
    }
    return TTlsFailure::Untrusted;
}

// Received bytes that Schannel has not taken yet: [FBegin, FEnd) of FData.
// Reads go into a large buffer so that one holds many records; the bytes of
// an incomplete record move to the front only before the next read.
class TCipherBuffer {
public:
    char* Data() { return FData.data() + FBegin; }
    std::size_t Size() const { return FEnd - FBegin; }
    bool Empty() const { return FBegin == FEnd; }
    void Clear() { FBegin = FEnd = 0; }
    // Keeps only the last ACount bytes (those a call reported as extra).
    void KeepLast(std::size_t ACount) { FBegin = FEnd - ACount; }

    // Appends what AConn delivers next; 0 when the peer has closed.
    std::size_t Read(TIdConnection& AConn)
    {
        if (FBegin > 0) {
            std::memmove(FData.data(), FData.data() + FBegin, Size());
            FEnd -= FBegin;
            FBegin = 0;
        }
        if (FData.size() - FEnd < kMinRead) {
            FData.resize(std::max(kInitial, FEnd + kMinRead));
        }
        const std::size_t n = AConn.Recv(FData.data() + FEnd, FData.size() - FEnd);
        FEnd += n;
        return n;
    }

private:
    static constexpr std::size_t kInitial = 256 * 1024;
    static constexpr std::size_t kMinRead = 32 * 1024;
    std::vector<char> FData;
    std::size_t FBegin = 0;
    std::size_t FEnd = 0;
};

class TSchannelConnection : public TIdConnection {
public:
    TSchannelConnection(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                        const TTlsOptions& AOptions)
        : FInner(std::move(AInner)), FHost(AHost), FServer(AHost + ":" + std::to_string(APort)), FOptions(AOptions)
    {
        if (!FCred.Valid()) {
            Fail(TTlsFailure::Handshake, "no TLS 1.2 credentials: " + Hex(FCred.Status()));
        }
        Handshake();
        CheckProtocol();
        CheckCertificate();
        const SECURITY_STATUS st = QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &FSizes);
        if (st != SEC_E_OK) {
            Fail(TTlsFailure::Handshake, "no stream sizes: " + Hex(st));
        }
    }

    ~TSchannelConnection() override
    {
        if (FHaveContext) {
            DeleteSecurityContext(&FContext);
        }
    }

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        const auto* data = static_cast<const char*>(AData);
        std::vector<char> record;
        for (std::size_t done = 0; done < ASize;) {
            const std::size_t n = std::min<std::size_t>(ASize - done, FSizes.cbMaximumMessage);
            record.assign(FSizes.cbHeader + n + FSizes.cbTrailer, 0);
            std::memcpy(record.data() + FSizes.cbHeader, data + done, n);
            SecBuffer buffers[4] = {
                {FSizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + FSizes.cbHeader},
                {FSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + FSizes.cbHeader + n},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS st = EncryptMessage(&FContext, 0, &desc, 0);
            if (st != SEC_E_OK) {
                Fail(TTlsFailure::Record, "cannot encrypt: " + Hex(st));
            }
            SendAll(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            done += n;
        }
        return ASize;
    }

    void SetReadTimeout(unsigned AMs) override { FInner->SetReadTimeout(AMs); }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        for (;;) {
            if (FPlainPos < FPlain.size()) {
                const std::size_t n = std::min(ASize, FPlain.size() - FPlainPos);
                std::memcpy(AData, FPlain.data() + FPlainPos, n);
                FPlainPos += n;
                return n;
            }
            if (FClosed) {
                return 0;
            }
            if (!FNeedRead && !FCipher.Empty()) {
                Decrypt();
                continue;
            }
            if (!ReadMore()) {
                if (!FCipher.Empty()) {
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

    void SendAll(const char* AData, std::size_t ASize)
    {
        for (std::size_t sent = 0; sent < ASize;) {
            const std::size_t n = FInner->Send(AData + sent, ASize - sent);
            if (n == 0) {
                throw ENetError(TNetFailure::Send, "cannot send to " + FServer);
            }
            sent += n;
        }
    }

    // Appends the peer's next bytes to FCipher; false when the peer closed.
    bool ReadMore()
    {
        if (FCipher.Read(*FInner) == 0) {
            return false;
        }
        FNeedRead = false;
        return true;
    }

    // Keeps the unprocessed tail of FCipher that a call reported as extra.
    void KeepExtra(const SecBuffer& AExtra)
    {
        if (AExtra.BufferType == SECBUFFER_EXTRA && AExtra.cbBuffer > 0 && AExtra.cbBuffer <= FCipher.Size()) {
            FCipher.KeepLast(AExtra.cbBuffer);
            FNeedRead = false;
        } else {
            FCipher.Clear();
            FNeedRead = true;
        }
    }

    void SendToken(SecBuffer& AToken)
    {
        const TContextBuffer token(std::exchange(AToken.pvBuffer, nullptr));
        if (token.IsValid() && AToken.cbBuffer > 0) {
            SendAll(static_cast<const char*>(token.Get()), AToken.cbBuffer);
        }
    }

    static constexpr unsigned long kFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

    void Handshake()
    {
        const std::wstring target = WidenAscii(FHost);
        unsigned long attributes = 0;
        {
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            const SECURITY_STATUS st =
                InitializeSecurityContextW(FCred.Handle(), nullptr, const_cast<wchar_t*>(target.c_str()), kFlags, 0, 0,
                                           nullptr, 0, &FContext, &outDesc, &attributes, nullptr);
            if (st != SEC_I_CONTINUE_NEEDED) {
                const TContextBuffer unsent(out.pvBuffer);
                Fail(TTlsFailure::Handshake, "cannot start: " + Hex(st));
            }
            FHaveContext = true;
            SendToken(out);
        }
        FNeedRead = true;
        ContinueHandshake();
    }

    // Feeds the server's handshake records to the context until it is
    // established; bytes after the last one stay in FCipher.
    void ContinueHandshake()
    {
        const std::wstring target = WidenAscii(FHost);
        unsigned long attributes = 0;
        for (;;) {
            if (FNeedRead || FCipher.Empty()) {
                if (FCipher.Size() > kMaxHandshakeBytes) {
                    Fail(TTlsFailure::Handshake, "the server's handshake is longer than " +
                                                     std::to_string(kMaxHandshakeBytes) + " bytes");
                }
                if (!ReadMore()) {
                    Fail(TTlsFailure::Handshake, "the server closed the connection");
                }
            }
            SecBuffer in[2] = {
                {static_cast<unsigned long>(FCipher.Size()), SECBUFFER_TOKEN, FCipher.Data()},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            const SECURITY_STATUS st =
                InitializeSecurityContextW(FCred.Handle(), &FContext, const_cast<wchar_t*>(target.c_str()), kFlags, 0, 0,
                                           &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
            if (st == SEC_E_INCOMPLETE_MESSAGE) {
                // The record is not whole yet: keep every byte, read more.
                FNeedRead = true;
                continue;
            }
            if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
                SendToken(out);
                // Bytes past what was consumed are the next record(s): they
                // go in again before anything new is read.
                KeepExtra(in[1]);
                if (st == SEC_E_OK) {
                    return;
                }
                continue;
            }
            // An alert for the server, when Schannel made one.
            try {
                SendToken(out);
            } catch (const ENetError&) {
                // The handshake's own failure is the one to report.
            }
            if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
                Fail(TTlsFailure::Handshake, "the server asks for a client certificate");
            }
            Fail(TTlsFailure::Handshake, Hex(st));
        }
    }

    void CheckProtocol()
    {
        SecPkgContext_ConnectionInfo info{};
        const SECURITY_STATUS st = QueryContextAttributesW(&FContext, SECPKG_ATTR_CONNECTION_INFO, &info);
        if (st != SEC_E_OK) {
            Fail(TTlsFailure::Handshake, "no connection info: " + Hex(st));
        }
        const DWORD allowed = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        FTls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
        if ((info.dwProtocol & allowed) == 0) {
            Fail(TTlsFailure::Handshake, "the server offers only a protocol older than TLS 1.2 (" +
                                             Hex(static_cast<long>(info.dwProtocol)) + ")");
        }
    }

    void CheckCertificate()
    {
        PCCERT_CONTEXT raw = nullptr;
        SECURITY_STATUS st = QueryContextAttributesW(&FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
        if (st != SEC_E_OK || raw == nullptr) {
            Fail(TTlsFailure::Untrusted, "the server sent no certificate");
        }
        const platform::Scoped<PCCERT_CONTEXT, TCertFree> cert(raw);

        LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                          const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.dwUrlRetrievalTimeout = FOptions.RevocationTimeoutMs;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
        para.RequestedUsage.Usage.cUsageIdentifier = 3;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
        if (FOptions.ProxyConfigured) {
            flags |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
        }
        PCCERT_CHAIN_CONTEXT rawChain = nullptr;
        if (!CertGetCertificateChain(nullptr, cert.Get(), nullptr, cert.Get()->hCertStore, &para, flags, nullptr,
                                     &rawChain)) {
            Fail(TTlsFailure::Untrusted, "no chain: " + Hex(static_cast<long>(GetLastError())));
        }
        const platform::Scoped<PCCERT_CHAIN_CONTEXT, TChainFree> chain(rawChain);

        const std::wstring name = WidenAscii(FHost);
        HTTPSPolicyCallbackData extra{};
        extra.cbStruct = sizeof extra;
        extra.dwAuthType = AUTHTYPE_SERVER;
        // Revocation is judged below from the chain's own status: a revoked
        // certificate is refused there, an unknown status is not (the SSL
        // policy would refuse that too under some implementations).
        extra.fdwChecks = kIgnoreRevocation;
        extra.pwszServerName = const_cast<wchar_t*>(name.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
        policy.pvExtraPolicyPara = &extra;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &status)) {
            Fail(TTlsFailure::Untrusted, "the policy check failed: " + Hex(static_cast<long>(GetLastError())));
        }
        if (status.dwError != 0) {
            Fail(FailureOfPolicy(status.dwError), Hex(static_cast<long>(status.dwError)));
        }
        const DWORD trust = chain.Get()->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
        if (trust != 0) {
            Fail(FailureOfTrust(trust), "chain status " + Hex(static_cast<long>(trust)));
        }
    }

    void Decrypt()
    {
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(FCipher.Size()), SECBUFFER_DATA, FCipher.Data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS st = DecryptMessage(&FContext, &desc, 0, nullptr);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            FNeedRead = true;
            return;
        }
        if (st == SEC_I_RENEGOTIATE) {
            if (!FTls13) {
                Fail(TTlsFailure::Renegotiation, "");
            }
            // TLS 1.3 has no renegotiation: Schannel says this for the
            // server's messages after the handshake (session tickets), which
            // the context takes like handshake records.
            const SecBuffer* extra = nullptr;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_EXTRA) {
                    extra = &b;
                }
            }
            if (extra != nullptr) {
                KeepExtra(*extra);
            } else {
                FCipher.Clear();
                FNeedRead = true;
            }
            ContinueHandshake();
            return;
        }
        if (st == SEC_I_CONTEXT_EXPIRED) {
            FClosed = true;
            FCipher.Clear();
            return;
        }
        if (st != SEC_E_OK) {
            Fail(TTlsFailure::Record, "cannot decrypt: " + Hex(st));
        }
        // The plain bytes lie inside FCipher: take them before the extra
        // bytes move to the front.
        FPlain.clear();
        FPlainPos = 0;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                const char* p = static_cast<const char*>(b.pvBuffer);
                FPlain.assign(p, p + b.cbBuffer);
            } else if (b.BufferType == SECBUFFER_EXTRA) {
                extra = &b;
            }
        }
        if (extra != nullptr) {
            KeepExtra(*extra);
        } else {
            FCipher.Clear();
            FNeedRead = true;
        }
    }

    std::unique_ptr<TIdConnection> FInner;
    std::string FHost;
    std::string FServer;
    TTlsOptions FOptions;
    TCredentials FCred;
    CtxtHandle FContext{};
    bool FHaveContext = false;
    SecPkgContext_StreamSizes FSizes{};
    TCipherBuffer FCipher;  // received, not yet decrypted
    bool FNeedRead = true;      // FCipher holds no whole record
    std::vector<char> FPlain;
    std::size_t FPlainPos = 0;
    bool FClosed = false;
    bool FTls13 = false;
};

}  // namespace

std::unique_ptr<TIdConnection> TlsConnect(std::unique_ptr<TIdConnection> AInner, const std::string& AHost, int APort,
                                          const TTlsOptions& AOptions)
{
    return std::make_unique<TSchannelConnection>(std::move(AInner), AHost, APort, AOptions);
}
