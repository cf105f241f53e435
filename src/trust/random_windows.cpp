// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "trust/secret.hpp"

namespace vkch::trust {

bool secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
        if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
            return false;
        }
        p += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace vkch::trust
