#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/parse.hpp"

namespace vkch::net {

/// A SOCKS5 address: a host name exactly as received or an IP address in text form, and a
/// port from 0 to 65535.
struct SocksAddr {
    std::string Host;
    std::int64_t Port = 0;
    bool operator==(const SocksAddr&) const = default;
};

/// The wire form: type 1 for IPv4 (and IPv4-mapped IPv6), 4 for other IPv6, else type 3
/// with the host's first 255 bytes unchanged (callers refuse longer names first, since the
/// name cut short is another one); then the port's low 16 bits, big-endian.
std::string encodeSocksAddr(std::string_view host, std::int64_t port);

struct SocksAddrParse {
    util::ParseStatus status = util::ParseStatus::needMore;
    SocksAddr addr;
    /// done: bytes the address took. needMore: total bytes needed as far as is known yet
    /// (always more than given). bad: 1 (only the type byte is looked at).
    std::size_t used = 0;
};

/// Parses one address from the front of bytes; never looks past its end.
SocksAddrParse parseSocksAddr(std::string_view bytes);

}  // namespace vkch::net
