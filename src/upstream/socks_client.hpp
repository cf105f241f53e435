#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "upstream/conn.hpp"
#include "upstream/socks_addr.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

/// The outcome of a step-by-step request: the proxy's bound address, or the failure.
struct SocksResult {
    SocksAddr bound;
    std::optional<UpstreamError> err;
};

/// How a pipelined handshake ended: success (neither field set), a final failure, or a
/// failure that points at pipelining, which a step-by-step handshake on a new connection
/// may not meet.
struct PipelinedResult {
    std::optional<UpstreamError> err;
    /// Which answer was missing or wrong: "no greeting reply", "unexpected method", "no
    /// login reply", "bad login reply", "no reply to the request" or "bad reply".
    std::optional<std::string_view> pipelineFailure;
};

/// Greeting, login (when u has a user name) and CONNECT to host:port in one write, then
/// the replies. Sets no deadline, closes nothing, and never reads past the replies, so on
/// success c carries only tunnel data.
asio::awaitable<PipelinedResult> socksPipelined(Conn& c, const Upstream& u, std::string host,
                                                std::uint16_t port);

/// The step-by-step handshake for command cmd (1 CONNECT, 3 UDP ASSOCIATE): each message
/// waits for the previous reply. Returns the bound address of the success reply. Sets no
/// deadline, closes nothing, never reads past the reply.
asio::awaitable<SocksResult> socksRequest(Conn& c, const Upstream& u, std::uint8_t cmd,
                                          std::string host, std::uint16_t port);

}  // namespace vkch::upstream
