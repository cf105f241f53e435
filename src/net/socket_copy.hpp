#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vkch::net {

/// What a socket-to-socket copy did.
struct CopyResult {
    /// Bytes written to dst.
    std::int64_t written = 0;
    /// True when src ended or either side failed. False when the copy could not start or
    /// go on (no such path on this platform, no pipe to be had): nothing is held back then,
    /// and the caller carries on through a buffer.
    bool finished = false;
};

/// Copies from src to dst socket to socket, without passing the bytes through this
/// process's memory where the system allows, until src ends or either side fails. Closes
/// nothing.
boost::asio::awaitable<CopyResult> socketCopy(boost::asio::ip::tcp::socket& dst,
                                              boost::asio::ip::tcp::socket& src);

}  // namespace vkch::net
