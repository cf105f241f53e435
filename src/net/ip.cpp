/*
 * Reduces IPv4-mapped IPv6 addresses to IPv4, and tests for loopback after that step.
 */
#include "net/ip.hpp"

namespace vkch::net {
namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
    // to_v6() throws on an IPv4 address, so is_v6() must come first.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool isLoopbackIP(const ip::address& a) { return unmapped(a).is_loopback(); }

}  // namespace vkch::net
