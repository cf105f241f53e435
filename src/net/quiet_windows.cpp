#include "net/conn.hpp"

namespace vkch::net {

// Windows has no per-call "don't wait" flag, so the socket is non-blocking for the peek.
bool socketQuiet(tcp::socket& s) {
    error_code ec;
    const bool wasNonBlocking = s.non_blocking();
    s.non_blocking(true, ec);
    if (ec) {
        return false;
    }
    char b = 0;
    s.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    s.non_blocking(wasNonBlocking, ignored);
    return ec == asio::error::would_block;
}

}  // namespace vkch::net
