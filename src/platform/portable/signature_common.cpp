// The parts of the signature checks that are the same on every platform.
#include <cstring>

#include "platform/base64.h"
#include "platform/signature.h"
#include "signature_internal.h"

namespace platform {

const char* SignatureCheckText(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Good:
        return "good signature";
    case SignatureCheck::Malformed:
        return "not a DER ECDSA P-256 signature";
    case SignatureCheck::Mismatch:
        return "signature does not match the key and the bytes";
    }
    return "unknown";
}

EcdsaP256PublicKey EcdsaP256PublicKey::FromBase64(std::string_view text)
{
    std::vector<std::uint8_t> der;
    try {
        der = DecodeBase64(text);
    } catch (const Base64Error& e) {
        throw PublicKeyError(PublicKeyError::Reason::Base64, std::string("public key: ") + e.what());
    }
    return FromDer(der.data(), der.size());
}

SignatureCheck EcdsaP256PublicKey::Verify(const void* data, std::size_t size, const void* signature,
                                          std::size_t signatureSize) const
{
    return VerifyDigest(Sha256Of(std::string_view(static_cast<const char*>(data), size)), signature,
                        signatureSize);
}

namespace detail {

bool IsOneDerSequence(const void* bytes, std::size_t size)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    return size != 0 && b[0] == 0x30 && ecdsa::DerElementSize(b, size) == size;
}

void RefuseKey(PublicKeyError::Reason reason, const std::string& why)
{
    throw PublicKeyError(reason, "public key: " + why);
}

void CheckP256Fields(const SpkiFields& fields)
{
    using Reason = PublicKeyError::Reason;
    if (!fields.ecPublicKey) {
        RefuseKey(Reason::NotEc, "not an elliptic-curve key");
    }
    if (!fields.namedP256) {
        RefuseKey(Reason::Curve, "not on the curve P-256 (1.2.840.10045.3.1.7)");
    }
    if (fields.pointSize != 65 || fields.unusedBits != 0 || fields.point[0] != 0x04) {
        RefuseKey(Reason::Point, "not an uncompressed point of P-256");
    }
}

}  // namespace detail

std::string HexOf(const Sha256Digest& digest)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

Sha256Digest Sha256Of(std::string_view bytes)
{
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.Finish();
}

std::string Sha256::FinishHex() { return HexOf(Finish()); }

namespace ecdsa {

std::optional<std::size_t> DerElementSize(const std::uint8_t* data, std::size_t size)
{
    // tag, then a length: 0..127 in one byte, else 0x80|n and n big-endian
    // bytes (DER: no leading zero, and never the long form for < 128).
    if (size < 2 || (data[0] & 0x1F) == 0x1F) {
        return std::nullopt;  // too short, or a multi-byte tag (none is used here)
    }
    std::size_t length = data[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t n = length & 0x7F;
        if (n == 0 || n > sizeof(std::uint32_t) || size < 2 + n || data[2] == 0) {
            return std::nullopt;  // indefinite, too long, cut, or not minimal
        }
        length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            length = (length << 8) | data[2 + i];
        }
        if (length < 0x80) {
            return std::nullopt;
        }
        header += n;
    }
    if (length > size - header) {
        return std::nullopt;
    }
    return header + length;
}

std::optional<std::array<std::uint8_t, 64>> RawFromLittleEndian(const std::uint8_t* r, std::size_t rSize,
                                                                const std::uint8_t* s, std::size_t sSize)
{
    std::array<std::uint8_t, 64> out{};
    const std::uint8_t* parts[2] = {r, s};
    std::size_t sizes[2] = {rSize, sSize};
    for (std::size_t k = 0; k < 2; ++k) {
        std::size_t n = sizes[k];
        while (n > 0 && parts[k][n - 1] == 0) {
            --n;  // high-order zeros
        }
        if (n > 32) {
            return std::nullopt;
        }
        // Least significant byte last, right-aligned in its 32-byte field.
        std::uint8_t* field = out.data() + 32 * k;
        for (std::size_t i = 0; i < n; ++i) {
            field[31 - i] = parts[k][i];
        }
    }
    return out;
}

std::vector<std::uint8_t> DerFromRaw(const std::array<std::uint8_t, 64>& raw)
{
    // SEQUENCE { INTEGER r, INTEGER s }: each integer without leading zero
    // bytes, but with one when its top bit is set (it is unsigned). At most
    // 2 * (2 + 33) = 70 content bytes, so every length takes one byte.
    std::array<std::uint8_t, 2 + 2 * (2 + 33)> out{};
    std::size_t n = 2;
    for (std::size_t k = 0; k < 2; ++k) {
        const std::uint8_t* field = raw.data() + 32 * k;
        std::size_t start = 0;
        while (start < 31 && field[start] == 0) {
            ++start;
        }
        const bool pad = (field[start] & 0x80) != 0;
        out[n++] = 0x02;
        out[n++] = static_cast<std::uint8_t>(32 - start + (pad ? 1 : 0));
        if (pad) {
            out[n++] = 0;
        }
        for (std::size_t i = start; i < 32; ++i) {
            out[n++] = field[i];
        }
    }
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(n - 2);
    return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace ecdsa

}  // namespace platform
