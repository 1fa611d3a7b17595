// The project's own handling of signatures and keys on arbitrary bytes,
// against OpenSSL's reading of the same DER:
//  - the DER length reader never claims more than it was given;
//  - r and s of a signature OpenSSL reads, given little-endian and unpadded
//    (as the Windows build gets them), become OpenSSL's 32-byte big-endian
//    fields, and DerFromRaw gives back OpenSSL's canonical encoding;
//  - the input split in two as little-endian r and s converts to what
//    OpenSSL makes of those numbers;
//  - no input taken as a signature or a key crashes the checks, and no
//    arbitrary signature is good.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base64.h"
#include "platform/signature.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

using Bytes = std::vector<std::uint8_t>;

Bytes LittleEndian(const BIGNUM* n)
{
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size()));
    return out;
}

void CheckConversion(const BIGNUM* r, const BIGNUM* s, const Bytes& rLe, const Bytes& sLe)
{
    const auto raw = platform::ecdsa::RawFromLittleEndian(rLe.data(), rLe.size(), sLe.data(), sLe.size());
    const bool fits = BN_num_bytes(r) <= 32 && BN_num_bytes(s) <= 32;
    Check(raw.has_value() == fits);
    if (!raw) {
        return;
    }
    std::uint8_t want[64];
    Check(BN_bn2binpad(r, want, 32) == 32 && BN_bn2binpad(s, want + 32, 32) == 32);
    Check(std::memcmp(raw->data(), want, 64) == 0);

    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_dup(r), BN_dup(s));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    const Bytes ours = platform::ecdsa::DerFromRaw(*raw);
    Check(len > 0 && ours == Bytes(der, der + len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
}

const platform::EcdsaP256PublicKey& Key()
{
    static const auto key = platform::EcdsaP256PublicKey::FromBase64(
        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECWI4BGaMU/JOkMdl0+rT/0HlTyPx6BV1sQ495npkZNZ9mtzOvDRJ/md6/hYGufBETIn5"
        "Boe/wsQGUXFcECYWtw==");
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto element = platform::ecdsa::DerElementSize(data, size);
    Check(!element || (*element >= 2 && *element <= size));

    const unsigned char* p = data;
    if (ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size))) {
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(sig, &r, &s);
        if (!BN_is_negative(r) && !BN_is_negative(s)) {
            CheckConversion(r, s, LittleEndian(r), LittleEndian(s));
        }
        ECDSA_SIG_free(sig);
    }

    const std::size_t half = size / 2;
    BIGNUM* r = BN_lebin2bn(data, static_cast<int>(half), nullptr);
    BIGNUM* s = BN_lebin2bn(data + half, static_cast<int>(size - half), nullptr);
    CheckConversion(r, s, Bytes(data, data + half), Bytes(data + half, data + size));
    BN_free(r);
    BN_free(s);

    Check(Key().Verify("list", 4, data, size) != platform::SignatureCheck::Good);
    try {
        platform::EcdsaP256PublicKey::FromDer(data, size);
    } catch (const platform::PublicKeyError&) {
    }
    return 0;
}
