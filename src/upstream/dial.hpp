#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;
using net::error_code;

/// The result of a name lookup: every address in the resolver's order, or the failure.
struct LookupResult {
    std::vector<asio::ip::address> addrs;
    error_code ec;
};

/// Name lookups for the upstream proxy's host; an interface only so that tests can fake it.
class Resolver {
public:
    virtual ~Resolver() = default;
    /// All IPv4 and IPv6 addresses of host; fails with asio::error::timed_out at deadline.
    virtual asio::awaitable<LookupResult> lookup(std::string host, Clock::time_point deadline) = 0;
};

/// The system's resolver.
std::shared_ptr<Resolver> systemResolver();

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

/// The limits of dialing. The defaults are the product's; tests shorten them.
struct DialSettings {
    /// Each TCP connection attempt, and the TLS handshake.
    Clock::duration dialTimeout = std::chrono::seconds(15);
    /// The SOCKS5 or CONNECT handshake on a new connection.
    Clock::duration handshakeTimeout = std::chrono::seconds(20);
    /// How long a cached lookup is used without asking again.
    Clock::duration cacheFreshness = std::chrono::seconds(300);
    std::chrono::seconds keepAlive = std::chrono::seconds(30);
    /// How long a pipelined SOCKS5 handshake waits for the replies behind the method reply:
    /// this many of the round trips the method reply took, but at least pipelineFloor.
    int pipelineRoundTrips = 4;
    Clock::duration pipelineFloor = std::chrono::seconds(1);
    /// nullptr: systemResolver().
    std::shared_ptr<Resolver> resolver;
    SpareLimits spares;
};

/// Addresses of an upstream host as texts, IPv4 first.
struct ResolveResult {
    std::vector<std::string> ips;
    error_code ec;
};

struct DialerState;
struct TakenSpare;

/// Reaches through upstream proxies. Owns what outlives a single dial: the limits, the
/// resolution cache of proxy host names and the set of upstreams that do not cope with a
/// pipelined SOCKS5 handshake, which both survive changes of the upstream settings; and the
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
    /// the way is closed. A ready spare for exactly u's settings carries only the request;
    /// one that turns out dead costs the tunnel nothing but a new dial. Each call counts
    /// towards the rate that sets how many spares are warmed (in the background, never
    /// failing a tunnel).
    virtual asio::awaitable<Result<ConnPtr>> DialTCP(const Upstream& u, Clock::time_point deadline,
                                                     std::string host, std::uint16_t port);

    /// Opens a connection to the upstream proxy itself (TLS for "https"), bounded by
    /// deadline; no deadline is left on it.
    virtual asio::awaitable<Result<ConnPtr>> dialProxy(const Upstream& u,
                                                       Clock::time_point deadline);

    /// The addresses of host: the literal itself for an IP literal; else a cached lookup
    /// younger than the freshness limit; else a fresh lookup, stored in the cache. When the
    /// lookup fails or finds nothing, a cached entry of any age is used; without one, the
    /// lookup's error (an empty list and no error when it merely found nothing).
    asio::awaitable<ResolveResult> resolveProxyHost(Clock::time_point deadline, std::string host);

    /// Drops host's cache entry, if any.
    void forgetProxyHost(const std::string& host);

    /// False once u's address is in the no-pipelining set, or while VKCH_NO_PIPELINE is "1"
    /// (read on every call).
    bool canPipeline(const Upstream& u) const;
    /// Adds u.addr() to the no-pipelining set.
    void noPipeline(const Upstream& u);
    /// Whether u's address has answered a pipelined handshake in full.
    bool pipeliningProven(const Upstream& u) const;

    /// Closes every spare and refuses the warm-ups under way; call it when the upstream
    /// settings change. Spares are kept per settings, so none is ever used for others even
    /// without it, but then they linger until they expire.
    virtual void dropSpares();

    /// The limits in force; change them only while no dial runs.
    DialSettings settings;

private:
    friend struct TestSeam;
    class Probe;
    enum class Handshake { stepByStep, pipelined, probe };
    /// How this dial shakes hands: pipelined once u proved it copes; while that is unknown,
    /// one dial at a time probes it, and the others go step by step.
    Handshake claimPipelining(const Upstream& u);
    /// Records what a pipelined handshake showed of u.
    void settlePipelining(const Upstream& u, bool answered, bool failedPipelining);

    /// A ready spare for u, if any; starts the warm-ups the rate calls for.
    TakenSpare takeSpare(const Upstream& u, const asio::any_io_executor& ex);

    /// The tunnel's whole proxy handshake on conn, which is only connected; conn is
    /// closed on failure. spare: conn waited as a spare, so an upstream that says nothing
    /// at all before it closes dropped that connection, which proves nothing about u.
    struct Handshaken;
    asio::awaitable<Handshaken> handshake(ConnPtr conn, const Upstream& u,
                                          Clock::time_point deadline, const std::string& host,
                                          std::uint16_t port, bool spare);

    // Shared with warm-ups and spares' timers, which may outlive the Dialer.
    std::shared_ptr<DialerState> state;
};

}  // namespace vkch::upstream
