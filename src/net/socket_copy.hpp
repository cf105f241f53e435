#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vkch::net {

/// What a socket-to-socket copy did.
struct CopyResult {
    /// Bytes written to dst.
    std::int64_t written = 0;
    /// True when src ended or either side failed. False when there is no such copy on this
    /// platform: nothing was read then, and the caller copies through a buffer.
    bool finished = false;
};

/// Copies from src to dst until src ends or either side fails: the first bytes through a
/// buffer, the bulk socket to socket, without passing it through this process's memory,
/// where the system allows. Closes nothing. moved, when given, grows by the bytes written as
/// they go (once per wake-up, not per system call), so that a long copy shows while it runs.
boost::asio::awaitable<CopyResult> socketCopy(boost::asio::ip::tcp::socket& dst,
                                              boost::asio::ip::tcp::socket& src,
                                              std::atomic<std::int64_t>* moved = nullptr);

}  // namespace vkch::net
