#pragma once

// The SOCKS5 front end. Internal to localproxy/.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "localproxy/core.hpp"
#include "upstream/errors.hpp"

namespace vkch::localproxy {

/// SOCKS5 side, for a client whose first byte (in reader) is 5. A granted CONNECT comes
/// back as a tunnel for the caller to pipe, so nothing of the handshake stays alive while
/// it runs; the caller closes the client.
asio::awaitable<std::optional<Tunnel>> serveSocks(Core& px, ConnPtr client,
                                                  beast::flat_buffer reader);

/// The SOCKS5 reply code for a failed dial: the upstream's own for the target failures it
/// names, else what the failure means to the client.
std::uint8_t socksCodeFor(const upstream::UpstreamError& err);

}  // namespace vkch::localproxy
