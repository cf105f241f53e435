/*
 * Checks host and port parsing with two tables. The first sends each text through splitHostPort
 * and, where a result is wanted, on through joinHostPort and back again, so the two functions are
 * held to agree. The second asks isIPLiteral about addresses and about near misses such as
 * bracketed or zoned ones.
 */
#include "net/host_port.hpp"

#include <gtest/gtest.h>

namespace vkch::net {
namespace {

// Each row is split; a usable one is joined again into its one written form, which splits
// back to the same host and port.
TEST(HostPort, SplitAndJoin) {
    struct Case {
        std::string text;
        std::uint16_t defaultPort;
        // Empty when the text must be refused.
        std::optional<HostPort> want;
        // Not looked at in rows that want nothing, which leave it empty.
        std::string joined;
    };
    const std::optional<HostPort> none;
    // A name is passed on whole or not at all: 255 bytes is the most a SOCKS5 request holds.
    const std::string longest(255, 'n');
    // One byte over the limit, to pin the exact edge.
    const std::string tooLong(256, 'n');
    // Rows come in pairs around the limits: port 65535 passes and 65536 fails, five digits pass
    // and six fail. The 255-byte name in brackets is 257 characters long and still passes, since
    // only the host is measured.
    const Case cases[] = {
        {"site.test:8443", 443, HostPort{"site.test", 8443}, "site.test:8443"},
        {"site.test", 443, HostPort{"site.test", 443}, "site.test:443"},
        {"10.1.2.3:80", 443, HostPort{"10.1.2.3", 80}, "10.1.2.3:80"},
        {"[2001:db8::1]:8443", 443, HostPort{"2001:db8::1", 8443}, "[2001:db8::1]:8443"},
        {"[2001:db8::1]", 443, HostPort{"2001:db8::1", 443}, "[2001:db8::1]:443"},
        {"[::1]:1080", 80, HostPort{"::1", 1080}, "[::1]:1080"},
        {"site.test:65535", 80, HostPort{"site.test", 65535}, "site.test:65535"},
        {"site.test:00080", 443, HostPort{"site.test", 80}, "site.test:80"},
        {"site.test:0", 443, none, ""},
        {"site.test:65536", 443, none, ""},
        {"site.test:000080", 443, none, ""},
        {"site.test:+80", 443, none, ""},
        {"site.test:", 443, none, ""},
        {":80", 443, none, ""},
        {"", 443, none, ""},
        {"2001:db8::1", 443, none, ""},
        {"[2001:db8::1", 443, none, ""},
        {"[]:443", 443, none, ""},
        {"[]", 443, none, ""},
        {"a[b]:80", 443, none, ""},
        {"[a]:[80]", 443, none, ""},
        {longest + ":80", 443, HostPort{longest, 80}, longest + ":80"},
        {longest, 443, HostPort{longest, 443}, longest + ":443"},
        {"[" + longest + "]", 443, HostPort{longest, 443}, longest + ":443"},
        {tooLong + ":80", 443, none, ""},
        {tooLong, 443, none, ""},
        {"[" + tooLong + "]:80", 443, none, ""},
        {"[" + tooLong + "]", 443, none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = splitHostPort(c.text, c.defaultPort);
        EXPECT_EQ(got, c.want);
        // A mismatch has already been recorded by the check above, which does not stop the test;
        // skipping here avoids reading an empty optional.
        if (!got || !c.want) {
            continue;
        }
        EXPECT_EQ(joinHostPort(got->host, got->port), c.joined);
        // No row expects port 1, so a match shows the port was read from the joined text and not
        // taken from the default.
        EXPECT_EQ(splitHostPort(c.joined, 1), c.want);
    }
}

TEST(HostPort, IPLiterals) {
    struct Case {
        const char* text;
        bool literal;
    };
    // An IPv4-mapped address counts as a literal; brackets, a zone, a name and empty text do not.
    const Case cases[] = {
        {"10.1.2.3", true}, {"2001:db8::1", true},   {"::ffff:10.1.2.3", true},
        {"[::1]", false},   {"fe80::1%eth0", false}, {"proxy.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isIPLiteral(c.text), c.literal);
    }
}

}  // namespace
}  // namespace vkch::net
