#pragma once

// The inside of the local proxy, shared by its front ends and its relay. Outside
// localproxy/ only tests reach it, through the module's test seam (localproxy/testing.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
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
#include <boost/asio/steady_timer.hpp>

#include "localproxy/history.hpp"
#include "localproxy/proxy.hpp"
#include "net/conn.hpp"
#include "net/socket_records.hpp"
#include "upstream/dial.hpp"
#include "util/log.hpp"
#include "util/signal.hpp"

namespace vkch::localproxy {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using net::Clock;
using net::Conn;
using net::ConnPtr;
using net::error_code;

/// The counters the data path adds to without a lock. Shared, so that a relay direction
/// or a UDP task that outlives its connection's task still has them.
struct Traffic {
    std::atomic<std::int64_t> Active{0};
    std::atomic<std::int64_t> BytesUp{0};
    std::atomic<std::int64_t> BytesDown{0};
    /// Bytes that open tunnel directions have carried so far and that BytesUp and BytesDown
    /// get only when the direction ends (taken off here then): for the history's rates.
    std::atomic<std::int64_t> InFlightUp{0};
    std::atomic<std::int64_t> InFlightDown{0};
};

/// Two connections ready to be joined by pipe, and the generation of the upstream settings
/// the upstream side was opened under.
struct Tunnel {
    ConnPtr client;
    ConnPtr upstreamSide;
    std::uint64_t generation = 0;
};

/// A connection through the upstream, and the generation of the settings it was opened
/// under.
struct Dialed {
    ConnPtr conn;
    std::uint64_t generation = 0;
};

/// The current upstream settings and their generation, which every real change advances.
struct Settings {
    std::optional<upstream::Upstream> up;
    std::uint64_t generation = 0;
};

/// Which upstream failures reach the log: the first of each code at once, then at most one a
/// window per code, counting those held back in between; and at most linesPerWindow of them
/// in a window in all. A page load that fails fifty times writes one line, an upstream that
/// fails each connection another way (every status from 400 to 499) one per code, and the
/// log never grows with the traffic.
class FailureLog {
public:
    static constexpr Clock::duration window = std::chrono::seconds(60);
    /// One line a window for each code a failure can have; the bound stays whatever else
    /// comes to tell failures apart.
    static constexpr unsigned defaultLinesPerWindow = 6;

    explicit FailureLog(unsigned linesPerWindow = defaultLinesPerWindow)
        : overall(linesPerWindow) {}

    /// The line to write for err at now ("upstream failure: <code>: <message> (<hint>)", with
    /// the number of its code held back since its last line), or nothing when this one is
    /// held back.
    std::optional<std::string> admit(const upstream::UpstreamError& err, Clock::time_point now);

private:
    struct Seen {
        std::optional<Clock::time_point> logged;
        std::int64_t held = 0;
    };
    std::mutex mu;
    // One entry per code, so never more than there are codes.
    std::map<upstream::ErrorCode, Seen> seen;
    util::LineBudget overall;
};

/// The local proxy itself, behind Proxy: the listener, the upstream settings, the
/// statistics and the open client connections. Its public operations are those its front
/// ends and relay use.
class Core {
public:
    Core(asio::io_context& ioc, tcp::acceptor ln, std::shared_ptr<upstream::Dialer> dialer,
         Limits limits);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    asio::awaitable<void> serve();
    void close();

    bool setUpstream(std::optional<upstream::Upstream> next);
    /// The settings and their generation, read together.
    Settings current() const;
    /// Whether generation is still that of the current settings. A connection opened under
    /// older settings must not carry traffic: the user switched away from that upstream.
    bool isCurrent(std::uint64_t generation) const;
    /// The statistics as they stand.
    localproxy::Stats snapshot() const;
    /// How the upstream's HTTP/2 is used now (Dialer::Http2).
    upstream::Dialer::Http2Use http2() const { return dialer->Http2(); }
    /// The port the listener is bound to.
    std::uint16_t port() const { return boundPort; }

    /// Sets the login clients must present (an empty user: none); before Serve starts.
    void setLocalKey(std::string user, std::string pass);
    /// That login.
    Proxy::Login localLogin() const { return {authUser, authPass}; }
    /// Constant-time check of a login against the local key; any pair passes with no key.
    bool keyOK(std::string_view user, std::string_view pass) const;
    bool keySet() const { return !authUser.empty(); }
    /// Counts a refused login.
    void denied();
    /// Marks c as logged in (or let in without a login, when no key is set): from then on it
    /// is never closed to make room for connections that have not.
    void loggedIn(const Conn& c);
    /// Records the outcome of one attempt to reach through the upstream, in the statistics
    /// and the history (waited: how long a success waited for the upstream, when measured);
    /// a failure is also logged, as FailureLog lets it (code and fixed message only).
    void noteResult(const std::optional<upstream::UpstreamError>& err,
                    std::optional<Clock::duration> waited = std::nullopt);
    /// The last few minutes, one sample a second.
    HistoryView history() const { return historyClock->view(); }
    /// Opens a connection to host:port through the current upstream and records the
    /// outcome. A dial that returns after the settings changed closes what it opened,
    /// records nothing and fails with "settings changed".
    asio::awaitable<upstream::Result<Dialed>> dial(Clock::time_point deadline, std::string host,
                                                   std::uint16_t port);
    /// Asks the SOCKS5 upstream u for a UDP association (Dialer::Associate); records nothing.
    asio::awaitable<upstream::Result<upstream::Associated>> associate(const upstream::Upstream& u,
                                                                      Clock::time_point deadline);

    /// The time limits of the front ends.
    const Limits& limits() const { return lim; }
    /// The counters of the data path, shared with tasks that may outlive a connection's.
    const std::shared_ptr<Traffic>& traffic() const { return counters; }

private:
    friend struct TestSeam;

    asio::awaitable<void> handle(tcp::socket sock);
    /// Adds c to the open connections, and to those that have not logged in; past the cap,
    /// returns one of those for the caller to close: the one that has waited longest of
    /// those other than c not found to be the user's, or of all when there is none. Removing
    /// c takes it out of both.
    ConnPtr track(const ConnPtr& c, bool add);
    /// Marks c, while it has not logged in, as found to be held by the user.
    void ownerIsUser(const Conn& c);
    void closeAll();
    /// Counts a closed connection and, after lim.releaseAfter of them or when none is left
    /// open, arranges for the memory they freed to go back to the system. Network thread
    /// only.
    void noteClosed();

    asio::io_context& ioc;
    const Limits lim;
    std::shared_ptr<upstream::Dialer> dialer;
    const std::shared_ptr<Traffic> counters = std::make_shared<Traffic>();
    std::uint16_t boundPort = 0;
    /// Expected proxy user name (empty: no key set) and password; set once before Serve.
    std::string authUser;
    std::string authPass;

    // Shared with the release timer's handler, which may run after the Core is gone.
    struct Release {
        explicit Release(asio::io_context& ctx) : timer(ctx) {}
        asio::steady_timer timer;
        std::uint64_t closed = 0;
        bool armed = false;
        // Releases so far; only the test seam reads it.
        std::atomic<std::int64_t> done{0};
    };
    std::shared_ptr<Release> release;
    net::SocketRecords records;
    const std::shared_ptr<HistoryClock> historyClock;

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
    // The open connections that have not logged in, oldest first, and each one's place.
    const std::size_t waitingCap;
    std::uint64_t arrivals = 0;
    struct Waiting {
        const Conn* raw;
        std::weak_ptr<Conn> conn;
        bool users = false;  ///< found to be held by the user
    };
    std::map<std::uint64_t, Waiting> waiting;
    std::unordered_map<const Conn*, std::uint64_t> waitingSince;
};

}  // namespace vkch::localproxy
