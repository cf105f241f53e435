#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace vkch::net {

/// On an opened, not yet bound listener: lets it bind a port whose earlier connections
/// still wait out TIME-WAIT (a quick restart keeps its port), yet never beside another live
/// listener on that port. SO_REUSEADDR on POSIX; SO_EXCLUSIVEADDRUSE on Windows, where
/// SO_REUSEADDR would let a second process share the port.
void reuseButExclusive(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);

}  // namespace vkch::net
