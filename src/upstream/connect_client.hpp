#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/upstream.hpp"

// The HTTP CONNECT request and what its reply's status means, as bytes and codes: no I/O.
// HTTP/1.1 and HTTP/2 tunnels share them.
namespace vkch::upstream {

/// The CONNECT request for host:port exactly as sent, Basic login included when u has a
/// user name.
std::string connectRequest(const Upstream& u, std::string_view host, std::uint16_t port);

/// Whether host can go into a request line and a header as text: no space and no control
/// character (CR LF above all), which would let the name rewrite the request.
bool safeTargetHost(std::string_view host);

/// The value of the Proxy-Authorization header for u's login ("Basic " and the Base64 of
/// user:password); empty when u has no user name.
std::string proxyAuthorization(const Upstream& u);

/// What the status of a reply to CONNECT means: nothing for a 2xx (the tunnel is open),
/// ("auth", "upstream HTTP proxy rejected the username or password") for 407, and
/// httpTargetError for any other.
std::optional<UpstreamError> connectReplyError(unsigned status);

}  // namespace vkch::upstream
