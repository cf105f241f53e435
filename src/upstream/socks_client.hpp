#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "net/socks_addr.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::Conn;

/// How a pipelined handshake ended: success (answered, no err), a final failure, or a
/// failure that points at pipelining, which a step-by-step handshake on a new connection
/// may not meet.
struct PipelinedResult {
    /// The reply to the request arrived and was well formed: the upstream copes with
    /// pipelined input, whatever the reply said.
    bool answered = false;
    std::optional<UpstreamError> err{};
    /// Which answer was missing or wrong: "no greeting reply", "unexpected method", "no
    /// login reply", "bad login reply", "no reply to the request" or "bad reply".
    std::optional<std::string_view> pipelineFailure{};
};

/// How long a pipelined handshake waits, once the method reply is in, for the replies
/// behind it. The method reply's delay estimates a round trip; an upstream that dropped the
/// pipelined bytes stays silent, and waiting the whole handshake limit for it would stall
/// the tunnel (and every tunnel opened meanwhile) for nothing.
struct PipelinePatience {
    /// The handshake's own deadline, never extended.
    Clock::time_point deadline = Clock::time_point::max();
    /// Round trips allowed for the replies behind the method reply...
    int roundTrips = 4;
    /// ...but never less than this.
    Clock::duration floor = std::chrono::seconds(1);
};

/// Greeting, login (when u has a user name) and CONNECT to host:port in one write, then
/// the replies. Once the method reply is in, the connection's deadline is brought forward
/// as patience allows (replies that miss it point at pipelining). Closes nothing, and never
/// reads past the replies, so on success c carries only tunnel data.
asio::awaitable<PipelinedResult> socksPipelined(Conn& c, const Upstream& u, std::string host,
                                                std::uint16_t port, PipelinePatience patience);

/// The step-by-step handshake for command cmd (net::socks::cmdConnect or cmdUdpAssociate):
/// each message waits for the previous reply. Returns the bound address of the success
/// reply. Sets no deadline, closes nothing, never reads past the reply. It is socksGreet
/// followed by socksAsk.
asio::awaitable<Result<net::SocksAddr>> socksRequest(Conn& c, const Upstream& u, std::uint8_t cmd,
                                                     std::string host, std::uint16_t port);

/// The part of a handshake that does not depend on the request: the greeting and, when u
/// has a user name and the upstream asks for it, the login, each answered. Nothing on
/// success, else the failure as the step-by-step handshake words it. Sets no deadline,
/// closes nothing, never reads past the replies.
asio::awaitable<std::optional<UpstreamError>> socksGreet(Conn& c, const Upstream& u);

/// The request for command cmd to host:port on a connection socksGreet has made ready, and
/// its reply: the bound address, or the failure as the step-by-step handshake words it.
/// Sets no deadline, closes nothing, never reads past the reply.
asio::awaitable<Result<net::SocksAddr>> socksAsk(Conn& c, std::uint8_t cmd, std::string host,
                                                 std::uint16_t port);

}  // namespace vkch::upstream
