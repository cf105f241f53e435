#include <gtest/gtest.h>

#include <string>

#include "trust/secret.hpp"

namespace vkch::trust {
namespace {

TEST(Secret, RandHexHasTwoDigitsPerByteFromTheLowerCaseAlphabet) {
    for (std::size_t n : {16u, 24u, 32u}) {
        auto a = randHex(n);
        auto b = randHex(n);
        EXPECT_EQ(a.size(), 2 * n);
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(a, b);
    }
}

// RFC 4231 test cases 1 and 2, and a key longer than SHA-256's block (case 6).
TEST(Secret, HmacSha256) {
    EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The system source hands out at most 256 bytes a call: a longer request must be filled whole.
TEST(Secret, SecureRandomFillsRequestsLongerThanOneCall) {
    for (std::size_t n : {0u, 1u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(n);
        std::string a(n, '\0');
        std::string b(n, '\0');
        ASSERT_TRUE(secureRandom(a.data(), a.size()));
        ASSERT_TRUE(secureRandom(b.data(), b.size()));
        // Every 32-byte stretch differs between two draws (all-equal odds: 2^-256).
        for (std::size_t at = 0; at + 32 <= n; at += 32) {
            EXPECT_NE(a.substr(at, 32), b.substr(at, 32)) << "at " << at;
        }
    }
}

TEST(Secret, ConstantTimeEqual) {
    struct Case {
        const char* name;
        std::string a, b;
        bool want;
    } cases[] = {
        {"equal", "abcdef", "abcdef", true},
        {"first byte differs", "xbcdef", "abcdef", false},
        {"last byte differs", "abcdex", "abcdef", false},
        {"shorter", "abcde", "abcdef", false},
        {"both empty", "", "", true},
        {"case matters", "ABC", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(constantTimeEqual(c.a, c.b), c.want);
    }
}

}  // namespace
}  // namespace vkch::trust
