#pragma once

// The UDP relay behind a SOCKS5 UDP ASSOCIATE. Internal to localproxy/.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "localproxy/core.hpp"

namespace vkch::localproxy {

/// Serves a SOCKS5 UDP ASSOCIATE on the client's control connection; the caller closes it.
/// Datagrams are taken only from the control connection's peer address, only from
/// requestedPort when that is not 0, and the first (which binds the association to its
/// sender) only from a socket of this user's where the system tells whose a socket is.
asio::awaitable<void> udpAssociate(Core& px, ConnPtr client, beast::flat_buffer reader,
                                   std::uint16_t requestedPort);

}  // namespace vkch::localproxy
