/*
 * Parses an ECDSA P-256 public key from DER SubjectPublicKeyInfo and verifies DER ECDSA signatures
 * over a SHA-256 digest with OpenSSL. FromDer accepts only one DER sequence that decodes to its
 * very end. It passes the algorithm and curve identifiers and the point bytes to the shared P-256
 * field check, then builds the EVP_PKEY held in Impl. VerifyDigest first rejects any signature
 * that is not in canonical form, then runs an EVP verify with SHA-256 set. Refusals and
 * verification results clear OpenSSL's error queue before leaving.
 */
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "../portable/signature_internal.h"
#include "crypto.h"
#include "platform/files.h"
#include "platform/signature.h"

namespace platform {

namespace {

using Reason = PublicKeyError::Reason;

using posix::OpenSslFree;
using PubkeyPtr = Scoped<X509_PUBKEY*, OpenSslFree<X509_PUBKEY, X509_PUBKEY_free>>;
using PkeyPtr = Scoped<EVP_PKEY*, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = Scoped<EVP_PKEY_CTX*, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = Scoped<ECDSA_SIG*, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>>;

// Bytes that OpenSSL allocated for the caller.
struct OpenSslMemoryFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// Clears OpenSSL's error queue, then hands over to RefuseKey, which does not return.
[[noreturn]] void Refuse(Reason reason, const char* why)
{
    ERR_clear_error();
    detail::RefuseKey(reason, why);
}

// The canonical DER form of r and s, each at most 32 bytes; anything else
// would be read differently by the Windows build.
bool WellFormed(const std::uint8_t* sig, std::size_t size)
{
    if (!detail::IsOneDerSequence(sig, size)) {
        return false;
    }
    const unsigned char* p = sig;
    const SigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
    // p must have advanced to the very end, so trailing bytes after the signature make it
    // malformed.
    if (!parsed.IsValid() || p != sig + size) {
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.Get(), &r, &s);
    // Negative values, or an r or s longer than 32 bytes, are refused before the re-encoding
    // check.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) {
        return false;
    }
    unsigned char* again = nullptr;
    // Re-encoding and comparing byte for byte rejects any input that d2i accepted but that differs
    // from the canonical encoding, such as a redundant leading zero.
    const int len = i2d_ECDSA_SIG(parsed.Get(), &again);
    // Owns the buffer that i2d allocated, which is released with OPENSSL_free.
    const Scoped<unsigned char*, OpenSslMemoryFree> encoded(again);
    return len > 0 && static_cast<std::size_t>(len) == size && std::memcmp(encoded.Get(), sig, size) == 0;
}

}  // namespace

struct EcdsaP256PublicKey::Impl {
    PkeyPtr key;
};

EcdsaP256PublicKey::EcdsaP256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdsaP256PublicKey::EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey& EcdsaP256PublicKey::operator=(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey::~EcdsaP256PublicKey() = default;

EcdsaP256PublicKey EcdsaP256PublicKey::FromDer(const void* der, std::size_t size)
{
    // The structural check runs first, so input that is not one DER sequence never reaches d2i.
    if (!detail::IsOneDerSequence(der, size)) {
        Refuse(Reason::Der, detail::kNotOneSpki);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(der);
    const unsigned char* p = bytes;
    const PubkeyPtr info(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(size)));
    // Trailing bytes after the SubjectPublicKeyInfo are refused just like a failed parse.
    if (!info.IsValid() || p != bytes + size) {
        Refuse(Reason::Der, detail::kNotOneSpki);
    }
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* point = nullptr;
    int pointSize = 0;
    X509_ALGOR* algor = nullptr;
    // The get0 outputs point into info, so info must stay alive until the key is extracted below.
    if (X509_PUBKEY_get0_param(&algorithm, &point, &pointSize, &algor, info.Get()) != 1) {
        Refuse(Reason::Der, detail::kNotOneSpki);
    }
    const ASN1_OBJECT* curveOid = nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&curveOid, &parameterType, &parameter, algor);
    // The checks may refuse: nothing of the decoding stays queued.
    ERR_clear_error();
    // The curve field holds only when the parameter is an OBJECT naming prime256v1, so any other
    // parameter type fails it.
    detail::CheckP256Fields({
        OBJ_obj2nid(algorithm) == NID_X9_62_id_ecPublicKey,
        parameterType == V_ASN1_OBJECT &&
            OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) == NID_X9_62_prime256v1,
        point,
        static_cast<std::size_t>(pointSize),
        0,  // X509_PUBKEY_get0_param does not tell them
    });
    auto impl = std::make_unique<Impl>();
    // X509_PUBKEY_get returns a reference that key now owns. It fails when the point does not
    // decode on the curve, which is refused as Reason::Point.
    impl->key.Reset(X509_PUBKEY_get(info.Get()));
    if (!impl->key.IsValid()) {
        Refuse(Reason::Point, "not a point of P-256");
    }
    return EcdsaP256PublicKey(std::move(impl));
}

SignatureCheck EcdsaP256PublicKey::VerifyDigest(const Sha256Digest& digest, const void* signature,
                                                std::size_t signatureSize) const
{
    const auto* sig = static_cast<const std::uint8_t*>(signature);
    // A malformed signature is returned as a result, not thrown, so callers can tell it apart from
    // a mismatch.
    if (!WellFormed(sig, signatureSize)) {
        ERR_clear_error();
        return SignatureCheck::Malformed;
    }
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.Get(), nullptr));
    if (!ctx.IsValid() || EVP_PKEY_verify_init(ctx.Get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.Get(), EVP_sha256()) != 1) {
        ERR_clear_error();
        // Setup failures throw instead of returning Mismatch, because they say nothing about the
        // signature.
        throw OsError("ECDSA: EVP_PKEY_verify_init failed", 0);
    }
    const int ok = EVP_PKEY_verify(ctx.Get(), sig, signatureSize, digest.data(), digest.size());
    ERR_clear_error();
    // Any result other than 1, including OpenSSL's negative error values, counts as Mismatch.
    return ok == 1 ? SignatureCheck::Good : SignatureCheck::Mismatch;
}

}  // namespace platform
