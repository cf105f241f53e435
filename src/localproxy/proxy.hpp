#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <nlohmann/json_fwd.hpp>

#include "upstream/conn.hpp"
#include "upstream/dial.hpp"
#include "upstream/upstream.hpp"
#include "util/signal.hpp"

namespace vkch::localproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using upstream::Clock;
using upstream::ConnPtr;

/// The proxy's counters and last result, by value.
struct Stats {
    std::int64_t Active = 0;
    std::int64_t Total = 0;
    std::int64_t Failed = 0;
    std::int64_t BytesUp = 0;
    std::int64_t BytesDown = 0;
    std::int64_t LastOK = 0;
    std::int64_t LastErrAt = 0;
    std::string LastErrCode;
    std::string LastErrMsg;
    std::int64_t AuthDenied = 0;
};

/// The JSON object of the status reply: every key always present.
nlohmann::json statsToJson(const Stats& s);

/// Time limits of the front ends; tests shorten them.
struct Limits {
    Clock::duration handshake = std::chrono::seconds(30);
    Clock::duration dial = std::chrono::seconds(25);
    Clock::duration exchange = std::chrono::seconds(600);
    Clock::duration idle = std::chrono::seconds(90);
    Clock::duration grace = std::chrono::seconds(30);
};

/// The local proxy: one loopback listener serving SOCKS5 and HTTP on the same port, the
/// current upstream, the statistics and the set of open client connections. All sockets
/// live on the io_context it was made with; Upstream, SetUpstream, Stats and Close may be
/// called from any thread.
class Proxy {
public:
    /// Listens on 127.0.0.1:preferredPort, or on a port the system picks when that fails.
    /// Returns the proxy, or nullptr with ec set when neither works.
    static std::unique_ptr<Proxy> ListenProxy(asio::io_context& ioc, std::uint16_t preferredPort,
                                              boost::system::error_code& ec);

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy();

    /// Accepts until Close; each connection is served on a task of its own.
    asio::awaitable<void> Serve();
    /// Raises shutdown and closes the listener; accepted connections run on. Any thread.
    void Close();

    /// Sets the credentials clients must present; before Serve starts.
    void SetLocalKey(std::string user, std::string pass);

    /// A copy of the current upstream, or nothing.
    std::optional<upstream::Upstream> Upstream() const;
    /// Replaces the upstream; on a real change clears the last result and closes every
    /// client connection. Returns whether it changed.
    bool SetUpstream(std::optional<upstream::Upstream> next);
    /// A snapshot of the counters.
    localproxy::Stats Stats() const;

    /// The port the listener is bound to.
    std::uint16_t Port = 0;
    /// Expected proxy user name (empty: no key set) and password; set once before Serve.
    std::string authUser;
    std::string authPass;

    // Counters touched on the data path, without a lock.
    std::atomic<std::int64_t> Active{0};
    std::atomic<std::int64_t> BytesUp{0};
    std::atomic<std::int64_t> BytesDown{0};

    Limits limits;

    // --- used by the front ends ---

    /// Constant-time check of a login against the local key; any pair passes with no key.
    bool keyOK(std::string_view user, std::string_view pass) const;
    /// Counts a refused login.
    void denied();
    /// Records the outcome of one attempt to reach through the upstream.
    void noteResult(const std::optional<upstream::DialError>& err);
    /// Opens a connection to host:port through the current upstream, recording the outcome.
    asio::awaitable<upstream::DialResult> dial(Clock::time_point deadline, std::string host,
                                               std::uint16_t port);

    /// Two connections ready to be joined by pipe.
    struct Tunnel {
        ConnPtr client;
        ConnPtr upstreamSide;
    };
    // Built outside the coroutines: GCC 12 mishandles an aggregate temporary in co_return.
    static std::optional<Tunnel> tunnelOf(ConnPtr client, ConnPtr upstreamSide) {
        return Tunnel{std::move(client), std::move(upstreamSide)};
    }
    /// SOCKS5 side. A granted CONNECT comes back as a tunnel for the caller to pipe, so
    /// nothing of the handshake stays alive while it runs; the caller closes the client.
    asio::awaitable<std::optional<Tunnel>> serveSocks(ConnPtr client, beast::flat_buffer reader);
    /// HTTP side, likewise for CONNECT and upgrades; closes its forwarding connection
    /// before returning, and the caller closes the client.
    asio::awaitable<std::optional<Tunnel>> serveHTTP(ConnPtr client, beast::flat_buffer reader);
    /// Joins two connections into a counted tunnel; closes both before returning.
    asio::awaitable<void> pipe(ConnPtr client, ConnPtr upstreamSide);
    /// Serves a SOCKS5 UDP ASSOCIATE on the client's control connection.
    asio::awaitable<void> udpAssociate(ConnPtr client, beast::flat_buffer reader);

    /// Checks a request's Basic proxy credentials against the local key.
    bool proxyAuthOK(const beast::http::fields& h) const;
    /// Writes the one-line plain-text error reply; write errors are ignored.
    asio::awaitable<void> httpErr(upstream::Conn& c, unsigned code, std::string_view text);

    /// Stand-ins for the upstream connector, for tests that need a destination or a
    /// failure the real connector cannot produce on demand; empty in the product.
    struct DialHooks {
        std::function<asio::awaitable<upstream::DialResult>(
            const upstream::Upstream&, Clock::time_point, std::string, std::uint16_t)>
            dialTCP;
        std::function<asio::awaitable<upstream::DialResult>(const upstream::Upstream&,
                                                            Clock::time_point)>
            dialProxy;
    };
    DialHooks testHooks;

    asio::io_context& context() { return ioc; }

private:
    Proxy(asio::io_context& ioc, tcp::acceptor ln);

    asio::awaitable<void> handle(tcp::socket sock);
    static bool isLoopbackConn(const tcp::socket& sock);
    void track(const ConnPtr& c, bool add);
    void closeAll();

    asio::io_context& ioc;

    mutable std::shared_mutex mu;
    std::optional<upstream::Upstream> up;

    mutable std::mutex statsMu;
    localproxy::Stats stats;

    tcp::acceptor ln;
    util::OneShot shutdown;

    std::mutex connsMu;
    std::unordered_map<upstream::Conn*, std::weak_ptr<upstream::Conn>> conns;
};

}  // namespace vkch::localproxy
