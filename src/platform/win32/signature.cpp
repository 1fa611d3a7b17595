// Every use of crypt32 is here. crypt32.dll is not one of the DLLs Windows
// always maps from its own folder, so it is loaded by full path from the
// system folder (with its own dependencies looked up there too), never from
// the program's folder where anybody could have placed one.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <mutex>

#include "../portable/signature_internal.h"
#include "cng_hash.h"
#include "handle.h"
#include "platform/files.h"
#include "platform/signature.h"

namespace platform {

namespace {

using Reason = PublicKeyError::Reason;

bool Ok(NTSTATUS s) { return s >= 0; }

struct Crypt32 {
    decltype(&CryptDecodeObjectEx) decode = nullptr;
};

const Crypt32& LoadCrypt32()
{
    static Crypt32 api;
    static DWORD error = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        wchar_t path[MAX_PATH + 16];
        const UINT n = GetSystemDirectoryW(path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            error = GetLastError();
            return;
        }
        std::wcscpy(path + n, L"\\crypt32.dll");
        const HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr) {
            error = GetLastError();
            return;
        }
        api.decode = reinterpret_cast<decltype(&CryptDecodeObjectEx)>(
            reinterpret_cast<void*>(GetProcAddress(module, "CryptDecodeObjectEx")));
        if (api.decode == nullptr) {
            error = GetLastError();
        }
    });
    if (api.decode == nullptr) {
        throw OsError("ECDSA: cannot load crypt32.dll: " + ErrorText(error), error);
    }
    return api;
}

// A structure decoded by crypt32 into memory of its own; none when the bytes
// are no such structure.
template <typename T>
win32::LocalMemory<T> Decode(LPCSTR type, const void* der, std::size_t size)
{
    T* value = nullptr;
    DWORD got = 0;
    if (size > MAXDWORD ||
        !LoadCrypt32().decode(X509_ASN_ENCODING, type, static_cast<const BYTE*>(der), static_cast<DWORD>(size),
                              CRYPT_DECODE_ALLOC_FLAG, nullptr, &value, &got)) {
        return {};
    }
    return win32::LocalMemory<T>(value);
}

// One provider for the process, never closed, as the digests' providers.
BCRYPT_ALG_HANDLE EcdsaProvider()
{
    static const win32::CngAlgorithm* const alg = new win32::CngAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM, "ECDSA");
    return alg->Get();
}

// DER of the named curve's OID, 1.2.840.10045.3.1.7.
constexpr BYTE kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

}  // namespace

struct KeyClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};

struct EcdsaP256PublicKey::Impl {
    Scoped<BCRYPT_KEY_HANDLE, KeyClose> key;
};

EcdsaP256PublicKey::EcdsaP256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdsaP256PublicKey::EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey& EcdsaP256PublicKey::operator=(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey::~EcdsaP256PublicKey() = default;

EcdsaP256PublicKey EcdsaP256PublicKey::FromDer(const void* der, std::size_t size)
{
    if (!detail::IsOneDerSequence(der, size)) {
        detail::RefuseKey(Reason::Der, detail::kNotOneSpki);
    }
    const auto info = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der, size);
    if (info.Get() == nullptr) {
        detail::RefuseKey(Reason::Der, detail::kNotOneSpki);
    }
    const CERT_PUBLIC_KEY_INFO& i = *info.Get();
    // Checked before importing: the system would take a P-384 key as well.
    detail::CheckP256Fields({
        i.Algorithm.pszObjId != nullptr && std::strcmp(i.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) == 0,
        i.Algorithm.Parameters.cbData == sizeof(kP256Oid) &&
            std::memcmp(i.Algorithm.Parameters.pbData, kP256Oid, sizeof(kP256Oid)) == 0,
        i.PublicKey.pbData,
        i.PublicKey.cbData,
        i.PublicKey.cUnusedBits,
    });
    // BCRYPT_ECCKEY_BLOB, then X and Y, each 32 bytes big-endian.
    BYTE blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob, &header, sizeof(header));
    std::memcpy(blob + sizeof(header), i.PublicKey.pbData + 1, 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    const NTSTATUS s =
        BCryptImportKeyPair(EcdsaProvider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof(blob), 0);
    if (!Ok(s)) {
        char code[16];
        wsprintfA(code, "0x%08lX", static_cast<unsigned long>(s));
        detail::RefuseKey(Reason::Point, std::string("not a point of P-256 (BCryptImportKeyPair ") + code + ")");
    }
    auto impl = std::make_unique<Impl>();
    impl->key.Reset(key);
    return EcdsaP256PublicKey(std::move(impl));
}

SignatureCheck EcdsaP256PublicKey::VerifyDigest(const Sha256Digest& digest, const void* signature,
                                                std::size_t signatureSize) const
{
    if (!detail::IsOneDerSequence(signature, signatureSize)) {
        return SignatureCheck::Malformed;
    }
    const auto* sig = static_cast<const std::uint8_t*>(signature);
    const auto decoded = Decode<CERT_ECC_SIGNATURE>(X509_ECC_SIGNATURE, sig, signatureSize);
    if (decoded.Get() == nullptr) {
        return SignatureCheck::Malformed;
    }
    // crypt32 gives r and s little-endian, without DER's leading zero and
    // without padding; CNG wants r || s, 32 bytes each, big-endian.
    const CERT_ECC_SIGNATURE& d = *decoded.Get();
    const auto raw = ecdsa::RawFromLittleEndian(d.r.pbData, d.r.cbData, d.s.pbData, d.s.cbData);
    // Only the one canonical encoding, as OpenSSL accepts it.
    if (!raw || ecdsa::DerFromRaw(*raw) != std::vector<std::uint8_t>(sig, sig + signatureSize)) {
        return SignatureCheck::Malformed;
    }
    const NTSTATUS s = BCryptVerifySignature(impl_->key.Get(), nullptr, const_cast<PUCHAR>(digest.data()),
                                             static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(raw->data()),
                                             static_cast<ULONG>(raw->size()), 0);
    // STATUS_INVALID_SIGNATURE, or another refusal (an r or s of zero): never
    // a reason to accept.
    return Ok(s) ? SignatureCheck::Good : SignatureCheck::Mismatch;
}

}  // namespace platform
