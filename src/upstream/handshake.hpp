#pragma once

// A proxy handshake as data: the steps that carry a connection to the upstream proxy from the
// stage it has reached to an open tunnel, each a message built with the wire codecs and the
// reply it waits for; and one driver that runs them, one at a time or pipelined (every
// message in one write, then the replies in order).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "net/socks_addr.hpp"
#include "net/socks_wire.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;

/// How far a connection to the upstream proxy has come.
enum class Stage : unsigned char {
    connected,  ///< TCP (and TLS for "https") up, nothing said yet
    greeted,    ///< SOCKS5 only: greeted and logged in; the request is all that is missing
    open,       ///< the tunnel is open
};

/// What the tunnel is asked for: a SOCKS5 command (CONNECT for an HTTP proxy too) and the
/// destination as the upstream is to resolve it.
struct Ask {
    std::uint8_t cmd = net::socks::cmdConnect;
    std::string host;
    std::uint16_t port = 0;
};

/// The replies a step waits for.
enum class Reply : unsigned char {
    methodChoice,  ///< SOCKS5: the method the upstream picked
    loginStatus,   ///< SOCKS5: whether the login was taken
    socksReply,    ///< SOCKS5: the reply to the request, with its bound address
    httpReply,     ///< HTTP: the head of the reply to CONNECT
};

/// One message of a handshake and the reply it waits for.
struct Step {
    Reply reply = Reply::socksReply;
    /// The bytes this step sends.
    std::string message;
    /// SOCKS5 greeting: the method that carries on into the next step unasked (the login
    /// when there is one to give, else none); with the login offered step by step, the
    /// upstream may also pick none and the login step is skipped.
    std::uint8_t method = net::socks::methodNone;
};

/// The steps that carry a connection to u from stage `from` to stage `to`, asking for ask:
/// SOCKS5 greet, login (when u has a user name) and request, the last left out for `to`
/// greeted; HTTP one CONNECT. Pipelined, the greeting offers only the method whose message
/// follows it, since the upstream's choice comes after; one at a time, it also offers none
/// when there is a login to give. An HTTP target host holding a space or a control character
/// is refused ("target", "invalid target host") before anything is built.
Result<std::vector<Step>> stepsFor(const Upstream& u, Stage from, Stage to, const Ask& ask,
                                   bool pipelined);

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

/// Which answer of a pipelined SOCKS5 handshake was missing or wrong in a way that points at
/// pipelining: a step-by-step handshake on a new connection may not meet it.
enum class PipelineFault : unsigned char {
    none,
    noGreetingReply,
    unexpectedMethod,
    noLoginReply,
    badLoginReply,
    noReplyToRequest,
    badReply,
};

/// Where a handshake took its connection: the connection that carries on (c itself, or a
/// BufConn over it holding tunnel bytes that came with the reply) and, after a SOCKS5
/// request, the bound address of the reply.
struct Opened {
    ConnPtr conn;
    net::SocksAddr bound;
};

/// What a handshake came to.
struct Shaken {
    Result<Opened> result = upstreamError(Failure::upstreamClosed);
    /// Pipelined: the failure points at pipelining (the result then says nothing final).
    PipelineFault fault = PipelineFault::none;
    /// Pipelined: the reply to the request arrived and was well formed, whatever it said:
    /// the upstream copes with pipelined input.
    bool answered = false;
    /// The connection ended (or a write failed, or the deadline passed) before any reply
    /// began: a spare the far side dropped just as it was taken, say.
    bool endedBeforeAnyReply = false;
};

/// Runs steps on c: pipelined (every message in one write, the replies then read in order,
/// with the deadline brought forward as patience allows once the method reply is in) or one
/// at a time. Never reads past the replies of a SOCKS5 handshake; an HTTP reply's tunnel
/// bytes stay in the returned BufConn. Sets no deadline but that one, clears none and closes
/// nothing.
asio::awaitable<Shaken> shakeHands(ConnPtr c, const std::vector<Step>& steps, bool pipelined,
                                   PipelinePatience patience = {});

}  // namespace vkch::upstream
