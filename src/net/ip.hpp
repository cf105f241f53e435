#pragma once

#include <boost/asio/ip/address.hpp>

namespace vkch::net {

/// a itself, or the IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), so
/// that one address has one form wherever it is compared or shown.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

/// 127.0.0.0/8 (also in its IPv4-mapped form) or ::1.
bool isLoopbackIP(const boost::asio::ip::address& a);

}  // namespace vkch::net
