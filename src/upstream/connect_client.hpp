#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::ConnPtr;

/// The CONNECT request for host:port exactly as sent, Basic login included when u has a
/// user name.
std::string connectRequest(const Upstream& u, std::string_view host, std::uint16_t port);

/// Asks the HTTP proxy behind c for a tunnel to host:port. On success returns the tunnel:
/// c itself, or a BufConn over c holding tunnel bytes that came with the reply. A host
/// holding a space or a control character is refused with ("target", "invalid target host")
/// before anything is sent. Sets no deadline and never closes c.
asio::awaitable<Result<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string host,
                                             std::uint16_t port);

}  // namespace vkch::upstream
