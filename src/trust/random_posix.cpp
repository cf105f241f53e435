#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "trust/secret.hpp"

namespace vkch::trust {

// getentropy is the kernel's random source on Linux (glibc 2.25+), macOS (10.12+) and the
// BSDs alike; it hands out at most 256 bytes a call and blocks only until the pool is seeded.
bool secureRandom(void* buf, std::size_t n) {
    constexpr std::size_t maxChunk = 256;
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        std::size_t chunk = std::min(n, maxChunk);
        if (::getentropy(p, chunk) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace vkch::trust
