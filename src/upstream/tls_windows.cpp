#include "upstream/tls.hpp"

namespace vkch::upstream {

// No TLS client on this platform yet: refuse rather than connect unverified.
asio::awaitable<ConnPtr> tlsClientHandshake(ConnPtr tcpConn, std::string, Clock::time_point) {
    if (tcpConn) {
        tcpConn->close();
    }
    co_return nullptr;
}

}  // namespace vkch::upstream
