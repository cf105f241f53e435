/*
 * Computes HMAC-SHA-256 with one OpenSSL call and returns it as hex text.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "trust/secret.hpp"

namespace vkch::trust {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    // The buffer fits any digest, so len limits the text to the 32 bytes written.
    return toHex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace vkch::trust
