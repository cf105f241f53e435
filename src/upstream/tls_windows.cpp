#include "upstream/tls.hpp"

namespace vkch::upstream {

// No TLS client on this platform yet: refuse rather than connect unverified.
asio::awaitable<ConnPtr> tlsClientHandshake(ConnPtr tcp, std::string, Clock::time_point) {
    if (tcp) {
        tcp->close();
    }
    co_return nullptr;
}

}  // namespace vkch::upstream
