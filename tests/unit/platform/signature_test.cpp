/*
 * Tests EcdsaP256PublicKey parsing and ECDSA verification against fixed vectors, plus the
 * conversion helpers in platform::ecdsa. Keys come in as base64 or DER text. Signatures and the
 * signed list come in as hex, through FromHex, and are checked with Check. The tests separate
 * three outcomes: Good, Mismatch for a well-formed signature that does not match, and Malformed
 * for bytes that are not canonical DER. On non-Windows builds a final test signs thousands of
 * fresh messages with OpenSSL, so that short and zero-padded r and s values come up.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/signature.h"
#include "signature_vectors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

using platform::EcdsaP256PublicKey;
using platform::PublicKeyError;
using platform::SignatureCheck;
using Bytes = std::vector<std::uint8_t>;
using Reason = PublicKeyError::Reason;

namespace {

// Reads two hex digits at a time, so "3044" gives {0x30, 0x44}. A lone trailing digit is ignored.
// A pair that is not hex makes stoi throw.
Bytes FromHex(std::string_view hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Lets byte vectors that were built or modified in the tests go through FromBase64.
std::string Base64Of(const Bytes& b) { return platform::EncodeBase64(b.data(), b.size()); }

SignatureCheck Check(const EcdsaP256PublicKey& key, const Bytes& data, const Bytes& sig)
{
    return key.Verify(data.data(), data.size(), sig.data(), sig.size());
}

// Built once at static initialisation. Every vector in signature_vectors.h signs exactly these
// bytes.
const Bytes kList = FromHex(vectors::kSignedList);

// Detects Wine by looking for the wine_get_version export in ntdll. On non-Windows builds it is
// always false.
bool UnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace

// Each case either parses, when refused is nullopt, or throws PublicKeyError with the given reason
// and a message starting with "public key: ". The trailing-byte and cut cases show that the DER
// must end exactly where the key ends. The PEM, line-break and trailing-space cases show that the
// base64 decoder accepts no whitespace or armour.
TEST(PublicKey, OnlyAnUncompressedP256KeyIsTaken)
{
    const Bytes a = platform::DecodeBase64(vectors::kKeyA);
    Bytes trailing = a;
    trailing.push_back(0);
    const Bytes cut(a.begin(), a.end() - 1);
    const struct {
        const char* name;
        std::string text;
        std::optional<Reason> refused;
    } cases[] = {
        {"P-256", vectors::kKeyA, std::nullopt},
        {"another P-256", vectors::kKeyB, std::nullopt},
        {"P-384", vectors::kKeyP384, Reason::Curve},
        {"P-256 with explicit curve parameters", vectors::kKeyAExplicitCurve, Reason::Curve},
        {"compressed point", vectors::kKeyACompressed, Reason::Point},
        {"RSA", vectors::kKeyRsa, Reason::NotEc},
        {"Ed25519", vectors::kKeyEd25519, Reason::NotEc},
        {"empty", "", Reason::Der},
        {"a byte after the key", Base64Of(trailing), Reason::Der},
        {"last byte cut", Base64Of(cut), Reason::Der},
        {"the signed list", Base64Of(kList), Reason::Der},
        {"a signature", Base64Of(FromHex(vectors::kSignatureByB)), Reason::Der},
        {"PEM with armour", vectors::kKeyAPem, Reason::Base64},
        {"line break inside", std::string(vectors::kKeyA, 64) + "\n" + (vectors::kKeyA + 64), Reason::Base64},
        {"space after", std::string(vectors::kKeyA) + " ", Reason::Base64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EcdsaP256PublicKey::FromBase64(c.text);
            EXPECT_FALSE(c.refused) << "taken";
        } catch (const PublicKeyError& e) {
            // An ASSERT here, so that *c.refused below is never read when the case expected the
            // key to parse.
            ASSERT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.GetReason(), *c.refused) << e.what();
            // rfind with position 0 succeeds only at the start, so this is a prefix check.
            EXPECT_EQ(std::string(e.what()).rfind("public key: ", 0), 0u) << e.what();
        }
    }
}

TEST(PublicKey, APointOffTheCurveIsRefusedOrVerifiesNothing)
{
    Bytes offCurve = platform::DecodeBase64(vectors::kKeyA);
    // The point is the last field of the DER, so this changes the low byte of Y.
    offCurve.back() ^= 0x01;  // Y no longer belongs to X
    std::optional<EcdsaP256PublicKey> key;
    try {
        key.emplace(EcdsaP256PublicKey::FromDer(offCurve.data(), offCurve.size()));
    } catch (const PublicKeyError& e) {
        EXPECT_EQ(e.GetReason(), Reason::Point) << e.what();
    }
    // On non-Windows builds the point must be rejected at import. Under Wine it may be taken, and
    // the loop below then requires that it verifies nothing.
    if (!UnderWine()) {
        EXPECT_FALSE(key) << "taken";
    }
    // Wine's CNG imports the point unchecked; it must then accept nothing.
    for (const auto& v : vectors::kSignaturesByA) {
        if (key) {
            EXPECT_NE(Check(*key, kList, FromHex(v.der)), SignatureCheck::Good) << v.what;
        }
    }
}

// Verify on the list and VerifyDigest on its SHA-256 must agree, so Verify hashes the data with
// SHA-256 itself.
TEST(Signature, OpenSslSignaturesVerifyWithTheirKeyOnly)
{
    const auto a = EcdsaP256PublicKey::FromBase64(vectors::kKeyA);
    const auto b = EcdsaP256PublicKey::FromBase64(vectors::kKeyB);
    for (const auto& v : vectors::kSignaturesByA) {
        SCOPED_TRACE(v.what);
        const Bytes sig = FromHex(v.der);
        EXPECT_EQ(Check(a, kList, sig), SignatureCheck::Good);
        EXPECT_EQ(a.VerifyDigest(platform::Sha256Of({reinterpret_cast<const char*>(kList.data()), kList.size()}),
                                 sig.data(), sig.size()),
                  SignatureCheck::Good);
        // A well-formed signature checked under the wrong key is Mismatch, not Malformed.
        EXPECT_EQ(Check(b, kList, sig), SignatureCheck::Mismatch);
    }
    const Bytes byB = FromHex(vectors::kSignatureByB);
    EXPECT_EQ(Check(b, kList, byB), SignatureCheck::Good);
    EXPECT_EQ(Check(a, kList, byB), SignatureCheck::Mismatch);
}

TEST(Signature, AnyFlippedBitOfTheListOrTheSignatureIsRefused)
{
    const auto a = EcdsaP256PublicKey::FromBase64(vectors::kKeyA);
    for (const auto& v : vectors::kSignaturesByA) {
        SCOPED_TRACE(v.what);
        const Bytes sig = FromHex(v.der);
        // 0x01 and 0x80 flip the lowest and highest bit of each byte in turn.
        for (const std::uint8_t bit : {0x01, 0x80}) {
            for (std::size_t i = 0; i < sig.size(); ++i) {
                Bytes bad = sig;
                bad[i] ^= bit;
                // A changed signature byte can break the DER, giving Malformed, or change r or s,
                // giving Mismatch. So only Good is excluded here.
                EXPECT_NE(Check(a, kList, bad), SignatureCheck::Good) << "signature byte " << i << " ^ " << +bit;
            }
            for (std::size_t i = 0; i < kList.size(); ++i) {
                Bytes bad = kList;
                bad[i] ^= bit;
                // The signature itself is intact, so any change to the list must be exactly
                // Mismatch.
                EXPECT_EQ(Check(a, bad, sig), SignatureCheck::Mismatch) << "list byte " << i << " ^ " << +bit;
            }
        }
        EXPECT_EQ(Check(a, Bytes(kList.begin(), kList.end() - 1), sig), SignatureCheck::Mismatch);
        Bytes longer = kList;
        longer.push_back('\n');
        EXPECT_EQ(Check(a, longer, sig), SignatureCheck::Mismatch);
    }
}

TEST(Signature, OnlyTheCanonicalDerFormIsRead)
{
    const auto a = EcdsaP256PublicKey::FromBase64(vectors::kKeyA);
    // The vector whose r and s are both 33 bytes, i.e. 00 then a top bit.
    const Bytes padded = FromHex(vectors::kSignaturesByA[1].der);
    ASSERT_EQ(padded[3], 33);
    ASSERT_EQ(Check(a, kList, padded), SignatureCheck::Good);
    // r without its leading zero: a negative number in DER.
    Bytes negative = padded;
    // Byte 4 is r's 00 pad. Removing it leaves r with its top bit set. The sequence length (byte
    // 1) and r's length (byte 3) each drop by one, so only the sign is wrong.
    negative.erase(negative.begin() + 4);
    negative[1] -= 1;
    negative[3] -= 1;
    // s with one more leading zero than DER allows.
    Bytes extraZero = padded;
    // s's tag is at 4+33 = 37, its length at 38 and its contents from 39. A 0 inserted at 39 gives
    // two leading zeros, and both lengths grow by one so the rest of the DER stays consistent.
    extraZero.insert(extraZero.begin() + 4 + 33 + 2, 0);
    extraZero[1] += 1;
    extraZero[4 + 33 + 1] += 1;
    // The sequence's length in the long form.
    Bytes longForm{0x30, 0x81};
    longForm.insert(longForm.end(), padded.begin() + 1, padded.end());
    Bytes trailing = padded;
    trailing.push_back(0);
    Bytes setTag = padded;
    setTag[0] = 0x31;
    // r || s as CNG takes it, not DER at all.
    ASSERT_EQ(padded.size(), 72u);
    Bytes raw(64);
    std::copy(padded.begin() + 5, padded.begin() + 37, raw.begin());
    std::copy(padded.begin() + 40, padded.end(), raw.begin() + 32);
    const struct {
        const char* name;
        Bytes sig;
    } cases[] = {
        {"empty", {}},
        {"negative r", negative},
        {"extra leading zero in s", extraZero},
        {"long-form length", longForm},
        {"a byte after it", trailing},
        {"cut by one byte", Bytes(padded.begin(), padded.end() - 1)},
        {"SET instead of SEQUENCE", setTag},
        {"raw r || s", raw},
        {"r and s of 33 significant bytes",
         FromHex("30460221" "01" + std::string(64, 'f') + "0221" "01" + std::string(64, 'f'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must be Malformed. None may reach the curve check and come back as Mismatch.
        EXPECT_EQ(Check(a, kList, c.sig), SignatureCheck::Malformed);
    }
}

TEST(Signature, EveryOutcomeHasItsText)
{
    const std::string good = platform::SignatureCheckText(SignatureCheck::Good);
    const std::string malformed = platform::SignatureCheckText(SignatureCheck::Malformed);
    const std::string mismatch = platform::SignatureCheckText(SignatureCheck::Mismatch);
    EXPECT_NE(good, malformed);
    EXPECT_NE(good, mismatch);
    EXPECT_NE(malformed, mismatch);
}

// RawFromLittleEndian reverses each value into a 32-byte big-endian field, aligned to the right
// with zero padding in front. High zero bytes are dropped. More than 32 significant bytes gives
// nullopt. For example, r = {02, 01} is 0x0102, so its field ends with 01 02.
TEST(EcdsaConversion, LittleEndianValuesBecomeRightAlignedBigEndianFields)
{
    // Returns 32 zero bytes with tail copied into the last tail.size() positions.
    auto field = [](std::initializer_list<std::uint8_t> tail) {
        std::array<std::uint8_t, 32> f{};
        std::copy(tail.begin(), tail.end(), f.end() - static_cast<std::ptrdiff_t>(tail.size()));
        return f;
    };
    Bytes full(32);
    for (std::size_t i = 0; i < 32; ++i) {
        full[i] = static_cast<std::uint8_t>(i + 1);  // least significant first
    }
    std::array<std::uint8_t, 32> fullBigEndian{};
    for (std::size_t i = 0; i < 32; ++i) {
        fullBigEndian[i] = static_cast<std::uint8_t>(32 - i);
    }
    Bytes fullWithZero = full;
    fullWithZero.push_back(0);  // a high zero byte: still 32 significant bytes
    Bytes tooLong = full;
    tooLong.push_back(1);
    const struct {
        const char* name;
        Bytes r, s;
        std::optional<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>> want;
    } cases[] = {
        {"short values", {0x02, 0x01}, {0x7F}, std::pair{field({0x01, 0x02}), field({0x7F})}},
        {"32 bytes each", full, full, std::pair{fullBigEndian, fullBigEndian}},
        {"high zero bytes", fullWithZero, {0x05, 0, 0, 0}, std::pair{fullBigEndian, field({0x05})}},
        {"empty is zero", {}, {0x01}, std::pair{field({}), field({0x01})}},
        {"r of 33 bytes", tooLong, {0x01}, std::nullopt},
        {"s of 33 bytes", {0x01}, tooLong, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = platform::ecdsa::RawFromLittleEndian(c.r.data(), c.r.size(), c.s.data(), c.s.size());
        ASSERT_EQ(raw.has_value(), c.want.has_value());
        if (raw) {
            // The first 32 bytes of raw must be r's field and the next 32 bytes s's field.
            EXPECT_TRUE(std::equal(c.want->first.begin(), c.want->first.end(), raw->begin()));
            EXPECT_TRUE(std::equal(c.want->second.begin(), c.want->second.end(), raw->begin() + 32));
        }
    }
}

TEST(EcdsaConversion, RawToDerGivesOpenSslsEncoding)
{
    // Each vector's r and s read straight from its DER, and encoded again.
    for (const auto& v : vectors::kSignaturesByA) {
        SCOPED_TRACE(v.what);
        const Bytes der = FromHex(v.der);
        std::array<std::uint8_t, 64> raw{};
        // Starts at 2 to skip the sequence tag and length. Each pass reads an INTEGER's length at
        // at+1 and copies at most its last 32 bytes, dropping a 00 pad, right-aligned into its
        // half. For example, an r of 31 bytes lands at raw offset 1.
        std::size_t at = 2;
        for (int k = 0; k < 2; ++k) {
            const std::size_t len = der[at + 1];
            const std::size_t significant = std::min<std::size_t>(len, 32);
            std::copy(der.begin() + static_cast<std::ptrdiff_t>(at + 2 + len - significant),
                      der.begin() + static_cast<std::ptrdiff_t>(at + 2 + len),
                      raw.begin() + 32 * k + (32 - static_cast<std::ptrdiff_t>(significant)));
            at += 2 + len;
        }
        // Re-encoding must give the same bytes, so DerFromRaw uses minimal integers and adds 00
        // only before a set top bit.
        EXPECT_EQ(platform::ecdsa::DerFromRaw(raw), der);
    }
    std::array<std::uint8_t, 64> zero{};
    // A zero r and s each encode as INTEGER 0, which is 02 01 00.
    EXPECT_EQ(platform::ecdsa::DerFromRaw(zero), (Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
}

// DerElementSize returns tag plus length plus contents for the first element. It returns nullopt
// unless the tag is single-byte, the length is definite and minimal, and the contents fit. For
// "short form", 30 02 gives 2 + 2 = 4, and the trailing AA is not counted.
TEST(EcdsaConversion, DerElementSizeReadsOnlyMinimalDefiniteLengths)
{
    const struct {
        const char* name;
        Bytes der;
        std::optional<std::size_t> size;
    } cases[] = {
        {"short form", {0x30, 0x02, 0x05, 0x00, 0xAA}, 4},
        {"empty contents", {0x05, 0x00}, 2},
        {"long form", [] { Bytes b{0x30, 0x81, 0x80}; b.resize(3 + 0x80); return b; }(), 3 + 0x80},
        {"two length bytes", [] { Bytes b{0x30, 0x82, 0x01, 0x00}; b.resize(4 + 0x100); return b; }(), 4 + 0x100},
        {"long form for a short length", {0x30, 0x81, 0x01, 0x00}, std::nullopt},
        {"leading zero in the length", [] { Bytes b{0x30, 0x82, 0x00, 0x80}; b.resize(4 + 0x80); return b; }(),
         std::nullopt},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, std::nullopt},
        {"contents cut", {0x30, 0x03, 0x00, 0x00}, std::nullopt},
        {"length cut", {0x30, 0x82, 0x01}, std::nullopt},
        {"length of five bytes", {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {"multi-byte tag", {0x1F, 0x01, 0x00}, std::nullopt},
        {"one byte", {0x30}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ecdsa::DerElementSize(c.der.data(), c.der.size()), c.size);
    }
}

#ifndef _WIN32
// Natively, fresh keys and signatures from OpenSSL: enough of them that r and
// s of fewer than 32 significant bytes (1 in 256 each) come up.
TEST(Signature, ThousandsOfFreshOpenSslSignaturesVerify)
{
    // i2d_PUBKEY allocates der as encoded SubjectPublicKeyInfo. It is freed with OPENSSL_free only
    // after FromDer has read it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_TRUE(pkey);
    unsigned char* der = nullptr;
    const int derSize = i2d_PUBKEY(pkey.get(), &der);
    ASSERT_GT(derSize, 0);
    const auto key = EcdsaP256PublicKey::FromDer(der, static_cast<std::size_t>(derSize));
    OPENSSL_free(der);
    const auto other = EcdsaP256PublicKey::FromBase64(vectors::kKeyA);

    int shortR = 0, shortS = 0, padded = 0;
    // Short r or s each occur about once in 256 signatures, so 3000 signatures give around a dozen
    // of each. A 33-byte r happens about half the time.
    for (int i = 0; i < 3000; ++i) {
        const std::string message = "list " + std::to_string(i);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
        std::size_t size = 0;
        // The first call, with a null buffer, only reports the maximum size. The second call
        // writes the signature and sets size to the actual length, hence the resize.
        ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                  1);
        Bytes sig(size);
        ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                  1);
        sig.resize(size);
        // r's length is at byte 3. s's tag follows r at 4+rLen, so its length is the next byte.
        const std::size_t rLen = sig[3];
        const std::size_t sLen = sig[4 + rLen + 1];
        shortR += rLen < 32;
        shortS += sLen < 32;
        padded += rLen == 33;
        const Bytes data(message.begin(), message.end());
        ASSERT_EQ(Check(key, data, sig), SignatureCheck::Good) << i;
        Bytes changed = data;
        changed.back() ^= 1;
        ASSERT_EQ(Check(key, changed, sig), SignatureCheck::Mismatch) << i;
        // The check under the other key runs only on every 100th message, to keep the loop fast.
        if (i % 100 == 0) {
            ASSERT_EQ(Check(other, data, sig), SignatureCheck::Mismatch) << i;
        }
    }
    EXPECT_GT(shortR, 0);
    EXPECT_GT(shortS, 0);
    EXPECT_GT(padded, 0);
}
#endif
