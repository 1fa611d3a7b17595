#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/files.h"
#include "platform/signature.h"

namespace platform {

namespace {

using Reason = PublicKeyError::Reason;

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using PubkeyPtr = std::unique_ptr<X509_PUBKEY, Freer<X509_PUBKEY, X509_PUBKEY_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

[[noreturn]] void Refuse(Reason reason, const char* why)
{
    ERR_clear_error();
    throw PublicKeyError(reason, std::string("public key: ") + why);
}

// The canonical DER form of r and s, each at most 32 bytes; anything else
// would be read differently by the Windows build.
bool WellFormed(const std::uint8_t* sig, std::size_t size)
{
    if (size == 0 || sig[0] != 0x30 || ecdsa::DerElementSize(sig, size) != size) {
        return false;
    }
    const unsigned char* p = sig;
    const SigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
    if (!parsed || p != sig + size) {
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) {
        return false;
    }
    unsigned char* again = nullptr;
    const int len = i2d_ECDSA_SIG(parsed.get(), &again);
    const bool same = len > 0 && static_cast<std::size_t>(len) == size && std::memcmp(again, sig, size) == 0;
    OPENSSL_free(again);
    return same;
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
    const auto* bytes = static_cast<const std::uint8_t*>(der);
    if (size == 0 || bytes[0] != 0x30 || ecdsa::DerElementSize(bytes, size) != size) {
        Refuse(Reason::Der, "not one DER SubjectPublicKeyInfo");
    }
    const unsigned char* p = bytes;
    const PubkeyPtr info(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(size)));
    if (!info || p != bytes + size) {
        Refuse(Reason::Der, "not one DER SubjectPublicKeyInfo");
    }
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* point = nullptr;
    int pointSize = 0;
    X509_ALGOR* algor = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm, &point, &pointSize, &algor, info.get()) != 1) {
        Refuse(Reason::Der, "not one DER SubjectPublicKeyInfo");
    }
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
        Refuse(Reason::NotEc, "not an elliptic-curve key");
    }
    const ASN1_OBJECT* curveOid = nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&curveOid, &parameterType, &parameter, algor);
    if (parameterType != V_ASN1_OBJECT ||
        OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
        Refuse(Reason::Curve, "not on the curve P-256 (1.2.840.10045.3.1.7)");
    }
    if (pointSize != 65 || point[0] != 0x04) {
        Refuse(Reason::Point, "not an uncompressed point of P-256");
    }
    auto impl = std::make_unique<Impl>();
    impl->key.reset(X509_PUBKEY_get(info.get()));
    if (!impl->key) {
        Refuse(Reason::Point, "not a point of P-256");
    }
    return EcdsaP256PublicKey(std::move(impl));
}

SignatureCheck EcdsaP256PublicKey::Verify(const void* data, std::size_t size, const void* signature,
                                          std::size_t signatureSize) const
{
    return VerifyDigest(Sha256Of(std::string_view(static_cast<const char*>(data), size)), signature,
                        signatureSize);
}

SignatureCheck EcdsaP256PublicKey::VerifyDigest(const Sha256Digest& digest, const void* signature,
                                                std::size_t signatureSize) const
{
    const auto* sig = static_cast<const std::uint8_t*>(signature);
    if (!WellFormed(sig, signatureSize)) {
        ERR_clear_error();
        return SignatureCheck::Malformed;
    }
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
        ERR_clear_error();
        throw OsError("ECDSA: EVP_PKEY_verify_init failed", 0);
    }
    const int ok = EVP_PKEY_verify(ctx.get(), sig, signatureSize, digest.data(), digest.size());
    ERR_clear_error();
    return ok == 1 ? SignatureCheck::Good : SignatureCheck::Mismatch;
}

}  // namespace platform
