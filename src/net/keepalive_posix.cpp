/*
 * Turns keep-alive on for a socket and uses one period both as the idle time before probing and as
 * the gap between probes, where the platform defines those options.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/keepalive.hpp"

namespace vkch::net {

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
    error_code ec;
    s.set_option(asio::socket_base::keep_alive(true), ec);
    // These options take an int holding whole seconds.
    int secs = static_cast<int>(period.count());
    int fd = s.native_handle();
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace vkch::net
