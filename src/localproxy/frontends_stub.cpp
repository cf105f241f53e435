#include "localproxy/proxy.hpp"

// Placeholders until the SOCKS5 and HTTP front ends land: a connection that reaches them
// is closed.
namespace vkch::localproxy {

asio::awaitable<void> Proxy::serveSocks(ConnPtr client, beast::flat_buffer) {
    client->close();
    co_return;
}

asio::awaitable<void> Proxy::serveHTTP(ConnPtr client, beast::flat_buffer) {
    client->close();
    co_return;
}

asio::awaitable<void> Proxy::pipe(ConnPtr client, ConnPtr upstreamSide) {
    client->close();
    upstreamSide->close();
    co_return;
}

asio::awaitable<void> Proxy::udpAssociate(ConnPtr client, beast::flat_buffer) {
    client->close();
    co_return;
}

}  // namespace vkch::localproxy
