#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

/// Greeting, login (when u has a user name) and CONNECT to host:port in one write, then
/// the replies. Failures that point at pipelining carry code "pipeline" (for the caller to
/// retry step by step); every other failure is final. Sets no deadline, closes nothing, and
/// reads exactly the reply bytes, so on success c carries only tunnel data.
asio::awaitable<std::optional<UpstreamError>> socksPipelined(Conn& c, const Upstream& u,
                                                             std::string host, std::uint16_t port);

/// The step-by-step handshake for command cmd (1 CONNECT, 3 UDP ASSOCIATE): each message
/// waits for the previous reply. Returns the bound address of the success reply. Sets no
/// deadline, closes nothing, never reads past the reply.
asio::awaitable<SocksResult> socksRequest(Conn& c, const Upstream& u, std::uint8_t cmd,
                                          std::string host, std::uint16_t port);

/// The user message for a SOCKS5 failure reply code; codes 3 and 5 keep the words
/// "network unreachable" and "refused".
std::string socksReplyText(std::uint8_t code);

/// False once u's address is in the no-pipelining set, or while VKCH_NO_PIPELINE is "1"
/// (read on every call). Safe from any thread.
bool canPipeline(const Upstream& u);

/// Adds u.addr() to the process-wide no-pipelining set. Safe from any thread.
void noPipeline(const Upstream& u);

}  // namespace vkch::upstream
