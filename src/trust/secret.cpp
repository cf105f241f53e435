/*
 * Draws random tokens, writes bytes as hex, reads single hex digits and compares secrets. randHex
 * fills a buffer through secureRandom and passes it to toHex, so 16 bytes become 32 digits. The
 * functions share no state.
 */
#include "trust/secret.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vkch::trust {

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // Where char is signed, a byte such as 0xAB would shift as a negative number and index
        // before the table.
        auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string randHex(std::size_t n) {
    std::vector<char> buf(n);
    if (!secureRandom(buf.data(), n)) {
        std::fputs("fatal: secure random source failed\n", stderr);
        std::abort();
    }
    return toHex(std::string_view(buf.data(), n));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Differing bits gather here by OR and are never cleared, so the loop has no reason to stop
    // early.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    // Keep the compiler from turning the fold into an early exit.
    volatile unsigned char sink = diff;
    return sink == 0;
}

}  // namespace vkch::trust
