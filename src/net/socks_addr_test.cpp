/*
 * Pins the SOCKS5 address format from both sides: hosts with their exact bytes for the encoder,
 * and bytes with the expected status, address and length for the parser. Complete inputs are also
 * cut at every shorter length, as if they came in byte by byte. A last test feeds the encoder's
 * output back to the parser.
 */
#include "net/socks_addr.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace vkch::net {
namespace {

using testing::bytes;
using util::ParseStatus;

// 45 bytes more than one length byte can express, enough to reach the encoder's cut.
std::string name300() { return std::string(300, 'a'); }

TEST(SocksAddr, Encode) {
    struct Case {
        const char* name;
        std::string host;
        std::int64_t port;
        std::string want;
    };
    const std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Ports stand as two bytes, high one first: 1080 is 4 * 256 + 56, hence 0x04, 0x38.
    const Case cases[] = {
        {"ipv4", "10.1.2.3", 1080, bytes({1, 10, 1, 2, 3, 0x04, 0x38})},
        {"v4-mapped as ipv4", "::ffff:10.1.2.3", 1080, bytes({1, 10, 1, 2, 3, 0x04, 0x38})},
        {"ipv6", "2001:db8::1", 443, bytes({4}) + v6 + bytes({0x01, 0xBB})},
        {"name", "example.com", 80, bytes({3, 11}) + "example.com" + bytes({0, 0x50})},
        {"name keeps case", "ExAmple.COM", 80, bytes({3, 11}) + "ExAmple.COM" + bytes({0, 0x50})},
        {"empty name", "", 80, bytes({3, 0, 0, 0x50})},
        {"long name cut to 255", name300(), 1,
         bytes({3, 0xFF}) + std::string(255, 'a') + bytes({0, 1})},
        {"bracketed ipv6 is a name", "[::1]", 1, bytes({3, 5}) + "[::1]" + bytes({0, 1})},
        {"zone suffix is a name", "fe80::1%eth0", 1,
         bytes({3, 12}) + "fe80::1%eth0" + bytes({0, 1})},
        {"port 65535", "1.2.3.4", 65535, bytes({1, 1, 2, 3, 4, 0xFF, 0xFF})},
        {"port 0", "1.2.3.4", 0, bytes({1, 1, 2, 3, 4, 0, 0})},
        {"low 16 bits only", "1.2.3.4", 65536 + 80, bytes({1, 1, 2, 3, 4, 0, 0x50})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeSocksAddr(c.host, c.port), c.want);
    }
}

// used is checked in every row, want only where status is done, so the other rows leave it empty.
struct ParseCase {
    const char* name;
    std::string in;
    ParseStatus status;
    SocksAddr want;
    std::size_t used;
};

std::vector<ParseCase> parseCases() {
    const std::string loop6 = std::string(15, '\0') + bytes({1});
    // Ten zero bytes and two of 0xFF mark an IPv4-mapped address, which the parser has to print in
    // dotted form.
    const std::string mapped = std::string(10, '\0') + bytes({0xFF, 0xFF, 127, 0, 0, 1});
    // In needMore rows the last number is the total asked for, not the bytes given: a name of
    // length 10 needs 2 + 10 + 2 = 14 though only three bytes came.
    return {
        {"ipv4", bytes({1, 10, 1, 2, 3, 0x04, 0x38}), ParseStatus::done, {"10.1.2.3", 1080}, 7},
        {"ipv6 loopback", bytes({4}) + loop6 + bytes({0, 80}), ParseStatus::done, {"::1", 80}, 19},
        {"ipv6 compressed form",
         bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}),
         ParseStatus::done,
         {"2001:db8::1", 443},
         19},
        {"v4-mapped as dotted",
         bytes({4}) + mapped + bytes({0, 80}),
         ParseStatus::done,
         {"127.0.0.1", 80},
         19},
        {"name", bytes({3, 3}) + "a.B" + bytes({0, 80}), ParseStatus::done, {"a.B", 80}, 7},
        {"empty name", bytes({3, 0, 0, 0x50}), ParseStatus::done, {"", 80}, 4},
        {"port ffff never negative",
         bytes({1, 1, 2, 3, 4, 0xFF, 0xFF}),
         ParseStatus::done,
         {"1.2.3.4", 65535},
         7},
        {"trailing bytes untouched",
         bytes({1, 1, 2, 3, 4, 0, 1}) + "rest",
         ParseStatus::done,
         {"1.2.3.4", 1},
         7},
        {"type 2", bytes({2, 1, 2, 3, 4, 0, 1}), ParseStatus::bad, {}, 1},
        {"type 5", bytes({5}), ParseStatus::bad, {}, 1},
        {"type 0", bytes({0, 0, 0}), ParseStatus::bad, {}, 1},
        {"ends before second port byte", bytes({1, 1, 2, 3, 4, 0}), ParseStatus::needMore, {}, 7},
        {"ends inside a name", bytes({3, 10, 'a'}), ParseStatus::needMore, {}, 14},
        {"nothing yet", "", ParseStatus::needMore, {}, 1},
    };
}

// Every prefix of a complete input must ask for more, never claim a result.
TEST(SocksAddr, ParseWholeAndByteByByte) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        auto r = parseSocksAddr(c.in);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.used, c.used);
        if (c.status == ParseStatus::done) {
            EXPECT_EQ(r.addr, c.want);
        }
        // A bad type is refused from its first byte on, so the prefix rule holds for complete
        // addresses only.
        if (c.status != ParseStatus::done) {
            continue;
        }
        // Stopping below used keeps trailing bytes out; the longest prefix lacks just the second
        // port byte.
        for (std::size_t n = 0; n < c.used; ++n) {
            auto p = parseSocksAddr(std::string_view(c.in).substr(0, n));
            ASSERT_EQ(p.status, ParseStatus::needMore) << "prefix " << n;
            // Asking for no more than was given would leave a reader stuck, and asking past the
            // address would make it wait for bytes that may never come. For the seven-byte name
            // the requests go 1, 2, then 7.
            EXPECT_GT(p.used, n);
            EXPECT_LE(p.used, c.used);
        }
    }
}

TEST(SocksAddr, RoundTrip) {
    // These hosts are already in the form the parser prints; an IPv4-mapped one would come back
    // dotted and compare unequal.
    for (std::string host : {"10.1.2.3", "2001:db8::1", "example.com", "", "::1"}) {
        SCOPED_TRACE(host);
        auto r = parseSocksAddr(encodeSocksAddr(host, 8080));
        ASSERT_EQ(r.status, ParseStatus::done);
        EXPECT_EQ(r.addr, (SocksAddr{host, 8080}));
    }
}

}  // namespace
}  // namespace vkch::net
