#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::ConnPtr;

/// The CONNECT request for host:port exactly as sent, Basic login included when u has a
/// user name.
std::string connectRequest(const Upstream& u, std::string_view host, std::uint16_t port);

/// Whether host may be named in a CONNECT request: it holds no space and no control
/// character (CR LF above all), which would let the name rewrite the request.
bool safeTargetHost(std::string_view host);

/// The value of the Proxy-Authorization header for u's login ("Basic " and the Base64 of
/// user:password); empty when u has no user name.
std::string proxyAuthorization(const Upstream& u);

/// What an HTTP proxy's final answer to CONNECT means, whichever HTTP version carried it:
/// nothing for a 2xx (the tunnel is open); ("auth", "upstream HTTP proxy rejected the
/// username or password") for 407; ("target", "upstream HTTP proxy answered <status>") for
/// any other status.
std::optional<UpstreamError> connectReplyError(unsigned status);

/// Asks the HTTP proxy behind c for a tunnel to host:port. On success returns the tunnel:
/// c itself, or a BufConn over c holding tunnel bytes that came with the reply. A host
/// holding a space or a control character is refused with ("target", "invalid target host")
/// before anything is sent. Sets no deadline and never closes c.
asio::awaitable<Result<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string host,
                                             std::uint16_t port);

}  // namespace vkch::upstream
