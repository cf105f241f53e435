#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vkch::localproxy {

/// Copies from src to dst socket to socket, without passing the bytes through this
/// process's memory where the system allows, until src ends or either side fails.
/// The bytes written to dst, or nothing when this platform has no such path (the caller
/// then copies through a buffer). Closes nothing.
boost::asio::awaitable<std::optional<std::int64_t>> socketCopy(boost::asio::ip::tcp::socket& dst,
                                                               boost::asio::ip::tcp::socket& src);

}  // namespace vkch::localproxy
