#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "net/socks_addr.hpp"
#include "upstream/resolver.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;
using net::error_code;

/// How many spare connections to the upstream are kept, and for how long. A spare is
/// opened ahead of need and made ready up to the first byte that depends on the
/// destination (TCP, TLS for "https", the SOCKS5 greeting and login); the number kept
/// follows the recent rate of new tunnels.
struct SpareLimits {
    /// At most this many (0: none at all).
    int most = 4;
    /// A spare unused this long is closed: well within the time servers give a connection
    /// to send its request (some allow 30 s).
    Clock::duration life = std::chrono::seconds(10);
    /// Once no tunnel was asked for this long, none is kept.
    Clock::duration quiet = std::chrono::seconds(30);
    /// After two warm-ups in a row failed (or spares were found closed), none starts for
    /// this long, doubling with each further failure up to backoffMax...
    Clock::duration backoff = std::chrono::seconds(1);
    Clock::duration backoffMax = std::chrono::seconds(30);
    /// ...and after this many in a row, none until a dial succeeds.
    int failuresMax = 3;
};

/// Whether VKCH_NO_PIPELINE leaves the pipelined SOCKS5 handshake on (anything but "1").
bool pipeliningAllowedByEnvironment();

/// The limits of dialing. The defaults are the product's; tests shorten them.
struct DialSettings {
    /// Each TCP connection attempt, and the TLS handshake.
    Clock::duration dialTimeout = std::chrono::seconds(15);
    /// The SOCKS5 or CONNECT handshake on a new connection.
    Clock::duration handshakeTimeout = std::chrono::seconds(20);
    /// How long a cached lookup is used without asking again.
    Clock::duration cacheFreshness = std::chrono::seconds(300);
    std::chrono::seconds keepAlive = std::chrono::seconds(30);
    /// Whether SOCKS5 handshakes may be pipelined at all: VKCH_NO_PIPELINE, read once here.
    bool pipelining = pipeliningAllowedByEnvironment();
    /// How long a pipelined SOCKS5 handshake waits for the replies behind the method reply:
    /// this many of the round trips the method reply took, but at least pipelineFloor.
    int pipelineRoundTrips = 4;
    Clock::duration pipelineFloor = std::chrono::seconds(1);
    /// nullptr: systemResolver().
    std::shared_ptr<Resolver> resolver;
    SpareLimits spares;
    /// Whether an HTTPS upstream is offered "h2", so that its tunnels share connections.
    bool http2 = true;
};

/// A UDP association an upstream SOCKS5 proxy granted: the control connection that keeps
/// it alive, and the relay's address as the upstream gave it.
struct Associated {
    ConnPtr ctl;
    net::SocksAddr bound;
};

struct DialerState;

/// Reaches through upstream proxies. Owns what outlives a single dial: the limits, the
/// resolution cache of proxy host names and what is known of each upstream's way with
/// pipelined SOCKS5 handshakes, which both survive changes of the upstream settings; and the
/// spare connections, which belong to exactly one upstream's settings. One per process in
/// the product; tests make their own, and derive from it where they need a stand-in for the
/// whole connector. Safe to use from any thread; spares live on the executor of the first
/// DialTCP, and dials made elsewhere neither take nor warm any.
class Dialer {
public:
    explicit Dialer(DialSettings s = {});
    virtual ~Dialer();
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    /// Opens a tunnel to host:port through the upstream u. deadline bounds the lookup, the
    /// connection attempts and the TLS handshake; the proxy handshake has its own limit.
    /// On success no deadline is left on the connection; on failure everything opened on
    /// the way is closed. A ready spare for exactly u's settings carries only what it lacks;
    /// one that turns out dead costs the tunnel nothing but a new dial. Each call counts
    /// towards the rate that sets how many spares are warmed (in the background, never
    /// failing a tunnel). An HTTPS upstream is offered "h2" (settings.http2): where it takes
    /// it, the tunnel is a stream of a shared session (see Http2), and no spares are warmed.
    virtual asio::awaitable<Result<ConnPtr>> DialTCP(const Upstream& u, Clock::time_point deadline,
                                                     std::string host, std::uint16_t port);

    /// Asks the SOCKS5 upstream u for a UDP association on a new connection, step by step;
    /// deadline bounds reaching it, the handshake has its own limit. No deadline is left on
    /// the control connection; on failure it is closed. An upstream of another kind is
    /// refused ("protocol", "upstream is not a SOCKS5 proxy") before anything is opened.
    virtual asio::awaitable<Result<Associated>> Associate(const Upstream& u,
                                                          Clock::time_point deadline);

    /// Closes every spare and HTTP/2 session (and so the tunnels on the sessions) and refuses
    /// the warm-ups under way; call it when the upstream settings change. Spares and sessions
    /// are kept per settings, so none is ever used for others even without it, but then they
    /// linger until they expire or end.
    virtual void DropSpares();

    /// What the HTTPS upstream in use chose when offered HTTP/2, and its HTTP/2 connections
    /// with the tunnels they carry now.
    struct Http2Use {
        enum class Chosen : unsigned char { unknown, h2, http11 };
        Chosen chosen = Chosen::unknown;
        std::size_t connections = 0;
        std::size_t tunnels = 0;
    };
    Http2Use Http2() const;

    /// The limits in force; change them only while no dial runs.
    DialSettings settings;

private:
    friend struct TestSeam;
    // Shared with warm-ups and spares' timers, which may outlive the Dialer.
    std::shared_ptr<DialerState> state;
};

}  // namespace vkch::upstream
