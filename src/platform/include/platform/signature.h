// ECDSA P-256 / SHA-256 signature checks (Windows CNG in the product,
// OpenSSL natively): the publisher's public key as the base64 of its DER
// SubjectPublicKeyInfo (the body of the PEM file `openssl ec -pubout`
// writes), signatures in the DER form `openssl dgst -sha256 -sign` writes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.h"

namespace platform {

// A public key that cannot be used, with the reason.
class PublicKeyError : public std::runtime_error {
public:
    enum class Reason {
        Base64,    // the text is not canonical base64
        Der,       // not one DER SubjectPublicKeyInfo (trailing bytes included)
        NotEc,     // an algorithm other than elliptic-curve public key
        Curve,     // a curve other than P-256 (P-384, explicit parameters, ...)
        Point,     // not an uncompressed point of P-256
    };
    PublicKeyError(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
    Reason GetReason() const { return reason_; }

private:
    Reason reason_;
};

enum class SignatureCheck {
    Good,
    Malformed,  // not one canonical DER ECDSA-Sig-Value with r and s of at most 32 bytes
    Mismatch,   // well-formed, but not made by this key over these bytes
};
const char* SignatureCheckText(SignatureCheck check);

class EcdsaP256PublicKey {
public:
    // Throw PublicKeyError; OsError when the system's crypto fails.
    static EcdsaP256PublicKey FromBase64(std::string_view text);
    static EcdsaP256PublicKey FromDer(const void* der, std::size_t size);

    EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept;
    EcdsaP256PublicKey& operator=(EcdsaP256PublicKey&&) noexcept;
    ~EcdsaP256PublicKey();

    // Over the exact bytes given; throws OsError only when the system's crypto
    // itself fails.
    SignatureCheck Verify(const void* data, std::size_t size, const void* signature,
                          std::size_t signatureSize) const;
    SignatureCheck VerifyDigest(const Sha256Digest& digest, const void* signature,
                                std::size_t signatureSize) const;

private:
    struct Impl;
    explicit EcdsaP256PublicKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace ecdsa {

// Size of a DER element that starts at data[0] (tag, length and contents),
// when the length field is well-formed, definite and minimal and the element
// fits in size bytes; nullopt otherwise.
std::optional<std::size_t> DerElementSize(const std::uint8_t* data, std::size_t size);

// r and s as unsigned little-endian numbers of any length (high zero bytes
// allowed) to the 64 bytes r || s, each big-endian and right-aligned in 32;
// nullopt when either value needs more than 32 bytes.
std::optional<std::array<std::uint8_t, 64>> RawFromLittleEndian(const std::uint8_t* r, std::size_t rSize,
                                                                const std::uint8_t* s, std::size_t sSize);

// The one canonical DER ECDSA-Sig-Value of the 64 bytes r || s.
std::vector<std::uint8_t> DerFromRaw(const std::array<std::uint8_t, 64>& raw);

}  // namespace ecdsa

}  // namespace platform
