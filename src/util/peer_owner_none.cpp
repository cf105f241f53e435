#include "util/peer_owner.hpp"

// No owner lookup is built for this system (macOS and the BSDs), so every answer is
// Unknown: callers keep the checks they use where owners cannot be found.
namespace vkch::util {
namespace ip = boost::asio::ip;

bool socketOwnersKnown() { return false; }

SocketOwner tcpSocketOwner(const ip::tcp::endpoint&, const ip::tcp::endpoint&) { return {}; }

SocketOwner tcpListenerOwner(const ip::tcp::endpoint&) { return {}; }

SocketOwner udpSenderOwner(const ip::udp::endpoint&, const ip::udp::endpoint&) { return {}; }

void readSocketTablesForTest(bool) {}

}  // namespace vkch::util
