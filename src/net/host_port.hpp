#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

// Hosts and ports as text: how a destination or a proxy is written in a request line, a
// header, a SOCKS5 name or a lookup key.
namespace vkch::net {

/// The address text spells when it is an IPv4 dotted-decimal or IPv6 literal (no brackets,
/// no zone); nothing otherwise.
std::optional<boost::asio::ip::address> ipLiteral(std::string_view text);

/// True when text is an IPv4 dotted-decimal or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view text);

/// host and port joined by a colon, with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::int64_t port);

/// The longest host a destination may name: a SOCKS5 request gives a name's length in one
/// byte, and no DNS name is longer. A longer one cannot be passed on as it was given.
inline constexpr std::size_t maxHostLength = 255;

/// A destination as "host", "host:port" or "[v6]:port" names it.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

/// Host and port of "host", "host:port", "[v6]" or "[v6]:port", with defaultPort when text
/// names none. Nothing when not usable: no host, a host longer than maxHostLength, a port not
/// of 1 to 5 decimal digits or outside 1 to 65535, an IPv6 address without brackets.
std::optional<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort);

}  // namespace vkch::net
