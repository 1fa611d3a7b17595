/*
 * Makes and uses the publisher's P-256 signing key through OpenSSL. GenerateKeyFile writes a new
 * key as PEM, encrypted with AES-256-CBC when a passphrase is given, to a file that must not exist
 * yet, and returns the public key's base64 DER. SignWithKeyFile reads that PEM back and refuses
 * any key that is not EC P-256. It signs with ECDSA over SHA-256 and checks the signature with the
 * platform's own verifier before returning it. OpenSSL handles live in unique_ptrs with their free
 * functions, and every failure becomes a TPublishError.
 */
#include "uKeyFile.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base64.h"
#include "platform/signature.h"
#include "uPublishError.h"
#include "uReleaseScan.h"

namespace {

template <typename T, void (*Free)(T*)>
struct TFreer {
    // Makes an OpenSSL free function usable as a deleter, so each handle is released on every
    // path, throws included.
    void operator()(T* p) const { Free(p); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TFreer<EVP_PKEY, EVP_PKEY_free>>;
using TBio = std::unique_ptr<BIO, TFreer<BIO, BIO_free_all>>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TFreer<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::string OpenSslError()
{
    // Only the earliest queued error is reported, and the queue is then cleared so a later call
    // does not report stale errors.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

std::vector<std::uint8_t> PublicDer(EVP_PKEY* AKey)
{
    // With a null buffer pointer, i2d_PUBKEY allocates the buffer itself; it is copied out and
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(AKey, &der);
    if (size <= 0) {
        throw TPublishError("cannot write the public key: " + OpenSslError());
    }
    std::vector<std::uint8_t> out(der, der + size);
    OPENSSL_free(der);
    return out;
}

// Passed to the callback through void*. Asked records whether OpenSSL needed a passphrase, which
// is what lets SignWithKeyFile tell an encrypted key from a malformed file.
struct TPassword {
    const std::optional<std::string>* Passphrase;
    bool Asked = false;
};

// Never a prompt: the passphrase comes from a file or not at all.
int PasswordCallback(char* ABuffer, int ASize, int, void* AUser)
{
    auto* password = static_cast<TPassword*>(AUser);
    password->Asked = true;
    // Returning -1 when there is no passphrase, or it does not fit OpenSSL's buffer, makes the key
    // read fail.
    if (!*password->Passphrase || (*password->Passphrase)->size() > static_cast<std::size_t>(ASize)) {
        return -1;
    }
    const std::string& text = **password->Passphrase;
    std::copy(text.begin(), text.end(), ABuffer);  // OpenSSL takes the length, no terminator
    return static_cast<int>(text.size());
}

}  // namespace

std::string GenerateKeyFile(const std::filesystem::path& AKeyFile, const std::optional<std::string>& APassphrase)
{
    const std::string name = Utf8Of(AKeyFile);
    const TPkey key(EVP_EC_gen("P-256"));
    if (!key) {
        throw TPublishError("cannot make a P-256 key: " + OpenSslError());
    }
    const TBio bio(BIO_new(BIO_s_mem()));
    const bool encrypt = APassphrase.has_value();
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), encrypt ? EVP_aes_256_cbc() : nullptr,
                                         encrypt ? reinterpret_cast<const unsigned char*>(APassphrase->data()) : nullptr,
                                         encrypt ? static_cast<int>(APassphrase->size()) : 0, nullptr, nullptr) != 1) {
        throw TPublishError("cannot write the private key: " + OpenSslError());
    }
    char* pem = nullptr;
    // pem points into the memory BIO and is not terminated: pemSize bytes are valid while bio
    // lives.
    const long pemSize = BIO_get_mem_data(bio.get(), &pem);

    // Created readable by the owner only, and only when it does not exist: an
    // existing key may be the one the installed clients trust.
    const int fd = open(AKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // With O_EXCL, open fails with EEXIST when anything already has that name.
    if (fd < 0) {
        const int code = errno;
        throw TPublishError(name + ": " + std::strerror(code) +
                            (code == EEXIST ? " (an existing key is never replaced)" : ""));
    }
    int code = 0;
    bool written = fchmod(fd, 0600) == 0;  // whatever the umask
    // Partial writes are resumed from done. A write returning zero or less stops the loop and
    // counts as a failure.
    for (long done = 0; written && done < pemSize;) {
        const ssize_t n = write(fd, pem + done, static_cast<std::size_t>(pemSize - done));
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // fsync makes the key reach the disk before success is returned.
    written = written && fsync(fd) == 0;
    if (!written) {
        code = errno;
    }
    // A close error counts only when everything before it succeeded, so the earlier failure's code
    // is the one reported.
    if (close(fd) != 0 && written) {
        code = errno;
        written = false;
    }
    if (!written) {
        // The partial file is removed, so a later run's O_EXCL open is not refused by it.
        unlink(AKeyFile.c_str());
        throw TPublishError(name + ": cannot write: " + std::strerror(code));
    }
    const std::vector<std::uint8_t> der = PublicDer(key.get());
    return platform::EncodeBase64(der.data(), der.size());
}

std::vector<std::uint8_t> SignWithKeyFile(const std::filesystem::path& AKeyFile,
                                          const std::optional<std::string>& APassphrase, const std::string& AData)
{
    const std::string name = Utf8Of(AKeyFile);
    const TBio file(BIO_new_file(AKeyFile.c_str(), "rb"));
    if (!file) {
        ERR_clear_error();
        throw TPublishError(name + ": cannot open: " + std::strerror(errno));
    }
    TPassword password{&APassphrase};
    const TPkey key(PEM_read_bio_PrivateKey(file.get(), nullptr, PasswordCallback, &password));
    if (!key) {
        const std::string detail = OpenSslError();
        // Asked with no passphrase means the key is encrypted. Asked with one means a wrong
        // passphrase or damage. Never asked means the file did not parse as a PEM private key.
        if (password.Asked && !APassphrase) {
            throw TPublishError(name + ": the key is passphrase-protected (give --passphrase-file)");
        }
        if (password.Asked) {
            throw TPublishError(name + ": wrong passphrase, or a damaged key (" + detail + ")");
        }
        throw TPublishError(name + ": not a PEM private key (" + detail + ")");
    }
    char group[64] = {};
    std::size_t groupSize = 0;
    // "prime256v1" is OpenSSL's name for P-256, so an RSA key or an EC key on another curve is
    // refused before signing.
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &groupSize) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
        ERR_clear_error();
        throw TPublishError(name + ": not a P-256 key (updaters check ECDSA P-256 signatures only)");
    }

    const TMdCtx ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(AData.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, data, AData.size()) != 1) {
        throw TPublishError("cannot sign: " + OpenSslError());
    }
    std::vector<std::uint8_t> signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, data, AData.size()) != 1) {
        throw TPublishError("cannot sign: " + OpenSslError());
    }
    signature.resize(size);

    // What the updaters will do with it, before anybody uploads it.
    const std::vector<std::uint8_t> der = PublicDer(key.get());
    // The check goes through the platform's verifier and the key's DER public half, the form the
    // public key is handed out in.
    const platform::SignatureCheck check = platform::EcdsaP256PublicKey::FromDer(der.data(), der.size())
                                               .Verify(AData.data(), AData.size(), signature.data(), signature.size());
    if (check != platform::SignatureCheck::Good) {
        throw TPublishError(std::string("the new signature does not verify: ") + platform::SignatureCheckText(check));
    }
    return signature;
}
