// The publisher's private key: made and used by the build server's tool
// (OpenSSL), in the PEM form `openssl dgst -sign` reads too.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Writes a new P-256 private key to AKeyFile (PKCS #8 PEM, encrypted with
// AES-256 when a passphrase is given), readable by its owner only, and never
// over an existing file. Returns the base64 of the public key's DER
// SubjectPublicKeyInfo. Throws TPublishError.
std::string GenerateKeyFile(const std::filesystem::path& AKeyFile, const std::optional<std::string>& APassphrase);

// The DER ECDSA signature (SHA-256) of AData by the P-256 key in AKeyFile,
// checked against the key's public half before it is returned. Throws
// TPublishError naming the file and the cause.
std::vector<std::uint8_t> SignWithKeyFile(const std::filesystem::path& AKeyFile,
                                          const std::optional<std::string>& APassphrase, const std::string& AData);
