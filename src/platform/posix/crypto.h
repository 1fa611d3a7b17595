// Owners of OpenSSL's objects (internal to the native layer).
#pragma once
#include <openssl/evp.h>

#include <cstddef>

#include "platform/scoped.h"

namespace platform::posix {

// Frees an object of type T with OpenSSL's free function for it.
template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(T* object) const { Free(object); }
};

using DigestContext = Scoped<EVP_MD_CTX*, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;

}  // namespace platform::posix
