/*
 * Runs a table of addresses through unmapped(), compared as text, and isLoopbackIP(), compared as
 * a flag.
 */
#include <gtest/gtest.h>

#include "net/ip.hpp"

namespace vkch::net {
namespace {

TEST(IP, MappedAddressesAreUnmappedAndLoopbackKnownInEveryForm) {
    namespace ip = boost::asio::ip;
    struct Case {
        const char* in;
        // Written as to_string() prints it; equal to the input where the address must pass through
        // unchanged, as "::1" does.
        const char* unmapped;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.200.3.4", "127.200.3.4", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"::ffff:10.1.2.3", "10.1.2.3", false},
        {"10.0.0.1", "10.0.0.1", false},
        {"::", "::", false},
        {"2001:db8::1", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = ip::make_address(c.in);
        EXPECT_EQ(unmapped(a).to_string(), c.unmapped);
        EXPECT_EQ(isLoopbackIP(a), c.loopback);
    }
}

}  // namespace
}  // namespace vkch::net
