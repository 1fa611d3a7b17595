// The shape checks of keys and signatures that every platform's signature.cpp
// makes around its own crypto calls. Not part of the platform's interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/signature.h"

namespace platform::detail {

// True when the bytes are exactly one DER SEQUENCE, as a SubjectPublicKeyInfo
// and an ECDSA-Sig-Value are: nothing before or after it.
bool IsOneDerSequence(const void* bytes, std::size_t size);

// Throws PublicKeyError "public key: WHY".
[[noreturn]] void RefuseKey(PublicKeyError::Reason reason, const std::string& why);
// Why bytes the system cannot read as a key are refused (Reason::Der).
constexpr const char* kNotOneSpki = "not one DER SubjectPublicKeyInfo";

// What the system's decoder read from a SubjectPublicKeyInfo.
struct SpkiFields {
    bool ecPublicKey;            // the algorithm is id-ecPublicKey
    bool namedP256;              // its parameter names the curve P-256
    const std::uint8_t* point;   // the subjectPublicKey's bytes
    std::size_t pointSize;
    unsigned unusedBits;         // of the BIT STRING that holds them
};
// Refuses (PublicKeyError) the first field that is not that of an
// uncompressed P-256 key.
void CheckP256Fields(const SpkiFields& fields);

}  // namespace platform::detail
