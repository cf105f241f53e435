#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "upstream/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

/// A connection through the upstream proxy, or the reason there is none.
struct DialResult {
    ConnPtr conn;
    std::optional<UpstreamError> err;
};

/// Opens a tunnel to host:port through the upstream u. deadline bounds the lookup, the
/// connection attempts and the TLS handshake; the proxy handshake has its own 20 s limit.
/// On success no deadline is left on the connection; on failure everything opened on the
/// way is closed and err holds an UpstreamError (never code "pipeline").
asio::awaitable<DialResult> DialTCP(const Upstream& u, Clock::time_point deadline,
                                    std::string host, std::uint16_t port);

/// Opens a connection to the upstream proxy itself (TLS for "https"), bounded by deadline.
asio::awaitable<DialResult> dialProxy(const Upstream& u, Clock::time_point deadline);

}  // namespace vkch::upstream
