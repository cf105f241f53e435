#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/conn.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using net::Conn;
using net::error_code;

/// A SOCKS5 address: a host name exactly as received or an IP address in text form, and a
/// port from 0 to 65535.
struct SocksAddr {
    std::string Host;
    std::int64_t Port = 0;
    bool operator==(const SocksAddr&) const = default;
};

/// The wire form: type 1 for IPv4 (and IPv4-mapped IPv6), 4 for other IPv6, else type 3
/// with the host's first 255 bytes unchanged; then the port's low 16 bits, big-endian.
std::string encodeSocksAddr(std::string_view host, std::int64_t port);

/// A parser's answer: the message is complete, needs more bytes, or cannot be one.
enum class ParseStatus { done, needMore, bad };

struct SocksAddrParse {
    ParseStatus status = ParseStatus::needMore;
    SocksAddr addr;
    /// done: bytes the address took. needMore: total bytes needed as far as is known yet
    /// (always more than given). bad: 1 (only the type byte is looked at).
    std::size_t used = 0;
};

/// Parses one address from the front of bytes; never looks past its end.
SocksAddrParse parseSocksAddr(std::string_view bytes);

/// The plain error of an unknown address type; its message is "bad address type".
const boost::system::error_category& socksAddrCategory();
boost::system::error_code badAddressType();

struct ReadSocksAddrResult {
    SocksAddr addr;
    /// The read error unchanged (e.g. end of stream), or badAddressType().
    error_code ec;
};

/// Reads exactly one address from c, never reading past its last byte.
asio::awaitable<ReadSocksAddrResult> readSocksAddr(Conn& c);

/// Same, taking bytes from buffered first (and consuming them) and reading from c only the
/// bytes still missing, so the reader stays positioned right after the port.
asio::awaitable<ReadSocksAddrResult> readSocksAddr(Conn& c, beast::flat_buffer& buffered);

}  // namespace vkch::upstream
