#pragma once

// Exact reads from a client through its handshake reader.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "upstream/conn.hpp"

namespace vkch::localproxy {

/// Exactly n bytes, taken from reader first and then read from c into reader; nothing
/// when the stream ends or fails before that. Bytes beyond n stay in reader.
boost::asio::awaitable<std::optional<std::string>> readExact(upstream::Conn& c,
                                                             boost::beast::flat_buffer& reader,
                                                             std::size_t n);

}  // namespace vkch::localproxy
