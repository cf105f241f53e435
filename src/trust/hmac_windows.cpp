// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>

#include "trust/secret.hpp"

namespace vkch::trust {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    // The HMAC flag makes the hash keyed; an NTSTATUS below zero means failure, here and below.
    if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
        return {};
    }
    std::array<unsigned char, 32> mac{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // CNG takes non-const pointers even for input it only reads.
    auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    auto* m = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
    // The chain stops at the first failure, so a hash that was not created is never fed or
    // finished, and its handle stays null for the cleanup below.
    bool ok =
        ::BCryptCreateHash(alg, &hash, nullptr, 0, k, static_cast<ULONG>(key.size()), 0) >= 0 &&
        ::BCryptHashData(hash, m, static_cast<ULONG>(message.size()), 0) >= 0 &&
        ::BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0) >= 0;
    if (hash != nullptr) {
        ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(alg, 0);
    // Checked after both handles are released, so a failure leaks neither and yields an empty
    // string.
    if (!ok) {
        return {};
    }
    return toHex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace vkch::trust
