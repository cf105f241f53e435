#include <sys/socket.h>

#include <cerrno>

#include "net/conn.hpp"

namespace vkch::net {

// One call that neither waits nor takes anything: a peek that would block means nothing
// came; 0 means the peer closed.
bool socketQuiet(tcp::socket& s) {
    char b = 0;
    const auto n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace vkch::net
