#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"

namespace vkch::util {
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

TEST(Base64, RoundTripsAndRejectsMalformedInput) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"vkconnect:key", "dmtjb25uZWN0OmtleQ=="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), c.plain);
    }
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm 9", "=Zm9", "Zg==Zg=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(bad).has_value());
    }
}

TEST(Log, LineFormatHasLocalStampAndOneNewline) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 18;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    EXPECT_EQ(formatLogLine(t, "stopped"), "2024/03/07 18:05:09 stopped\n");
    EXPECT_EQ(formatLogLine(t, "done\n"), "2024/03/07 18:05:09 done\n");
}

}  // namespace
}  // namespace vkch::util
