#pragma once

// The inside of the local proxy, shared by its front ends, its relay and its tests. Nothing
// outside localproxy/ includes this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "localproxy/proxy.hpp"
#include "net/conn.hpp"
#include "upstream/dial.hpp"
#include "util/signal.hpp"

namespace vkch::localproxy {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using net::Clock;
using net::Conn;
using net::ConnPtr;
using net::error_code;

/// Time limits of the front ends; tests shorten them.
struct Limits {
    Clock::duration handshake = std::chrono::seconds(30);
    Clock::duration dial = std::chrono::seconds(25);
    Clock::duration exchange = std::chrono::seconds(600);
    Clock::duration idle = std::chrono::seconds(90);
    Clock::duration grace = std::chrono::seconds(30);
    /// After this many connections have closed, or when the last open one closes, freed
    /// memory goes back to the system...
    std::uint64_t releaseAfter = 256;
    /// ...this long after, so that a burst is released once.
    Clock::duration releaseDelay = std::chrono::seconds(5);
};

/// The counters the data path adds to without a lock. Shared, so that a relay direction
/// or a UDP task that outlives its connection's task still has them.
struct Traffic {
    std::atomic<std::int64_t> Active{0};
    std::atomic<std::int64_t> BytesUp{0};
    std::atomic<std::int64_t> BytesDown{0};
};

/// Two connections ready to be joined by pipe, and the generation of the upstream settings
/// the upstream side was opened under.
struct Tunnel {
    ConnPtr client;
    ConnPtr upstreamSide;
    std::uint64_t generation = 0;
};
// Built outside the coroutines: GCC 12 mishandles an aggregate temporary in co_return.
inline std::optional<Tunnel> tunnelOf(ConnPtr client, ConnPtr upstreamSide,
                                      std::uint64_t generation) {
    return Tunnel{std::move(client), std::move(upstreamSide), generation};
}

/// A connection through the upstream (or why there is none), and the generation of the
/// settings it was opened under.
struct Dialed {
    ConnPtr conn;
    std::optional<upstream::UpstreamError> err;
    std::uint64_t generation = 0;
};

/// The current upstream settings and their generation, which every real change advances.
struct Settings {
    std::optional<upstream::Upstream> up;
    std::uint64_t generation = 0;
};

/// Which upstream failures reach the log: the first of each kind (code and message) at once,
/// then at most one a window, counting those held back in between. A page load that fails
/// fifty times writes one line, and the log never grows with the traffic.
class FailureLog {
public:
    static constexpr Clock::duration window = std::chrono::seconds(60);

    /// The line to write for err at now ("upstream failure: <code>: <message>", with the
    /// number held back since the last such line), or nothing when this one is held back.
    std::optional<std::string> admit(const upstream::UpstreamError& err, Clock::time_point now);

private:
    struct Seen {
        Clock::time_point logged;
        std::int64_t held = 0;
    };
    std::mutex mu;
    std::unordered_map<std::string, Seen> seen;
};

class Core {
public:
    Core(asio::io_context& ioc, tcp::acceptor ln, std::shared_ptr<upstream::Dialer> dialer);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    asio::awaitable<void> Serve();
    void Close();

    std::optional<upstream::Upstream> Upstream() const;
    bool SetUpstream(std::optional<upstream::Upstream> next);
    /// The settings and their generation, read together.
    Settings current() const;
    /// Whether generation is still that of the current settings. A connection opened under
    /// older settings must not carry traffic: the user switched away from that upstream.
    bool isCurrent(std::uint64_t generation) const;
    localproxy::Stats Stats() const;

    /// Constant-time check of a login against the local key; any pair passes with no key.
    bool keyOK(std::string_view user, std::string_view pass) const;
    bool keySet() const { return !authUser.empty(); }
    /// Counts a refused login.
    void denied();
    /// Records the outcome of one attempt to reach through the upstream; a failure is also
    /// logged, as FailureLog lets it (code and fixed message only).
    void noteResult(const std::optional<upstream::UpstreamError>& err);
    /// Opens a connection to host:port through the current upstream and records the
    /// outcome. A dial that returns after the settings changed closes what it opened,
    /// records nothing and fails with "settings changed".
    asio::awaitable<Dialed> dial(Clock::time_point deadline, std::string host, std::uint16_t port);
    /// Opens a connection to the upstream proxy u itself; records nothing.
    asio::awaitable<upstream::DialResult> dialProxy(const upstream::Upstream& u,
                                                    Clock::time_point deadline);

    asio::io_context& ioc;
    /// The port the listener is bound to.
    std::uint16_t Port = 0;
    /// How often freed memory went back to the system (for tests).
    std::int64_t memoryReleases() const;
    /// Expected proxy user name (empty: no key set) and password; set once before Serve.
    std::string authUser;
    std::string authPass;
    const std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
    Limits limits;

private:
    asio::awaitable<void> handle(tcp::socket sock);
    void track(const ConnPtr& c, bool add);
    void closeAll();
    /// Counts a closed connection and, after limits.releaseAfter of them or when none is
    /// left open, arranges for the memory they freed to go back to the system. Network
    /// thread only.
    void noteClosed();

    std::shared_ptr<upstream::Dialer> dialer;

    // Shared with the release timer's handler, which may run after the Core is gone.
    struct Release;
    std::shared_ptr<Release> release;

    mutable std::shared_mutex mu;
    std::optional<upstream::Upstream> up;
    std::uint64_t generation = 0;

    mutable std::mutex statsMu;
    localproxy::Stats stats;
    FailureLog failureLog;

    tcp::acceptor ln;
    util::OneShot shutdown;

    std::mutex connsMu;
    std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
};

}  // namespace vkch::localproxy
