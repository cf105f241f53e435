#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json_fwd.hpp>

#include "upstream/upstream.hpp"

namespace vkch::upstream {
class Dialer;
}

namespace vkch::localproxy {

namespace asio = boost::asio;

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

/// The JSON object of the status reply: every key always present; "lastErrorHint" says what
/// to do about the last error (empty when there is none).
nlohmann::json statsToJson(const Stats& s);

/// What the proxy did over the last few minutes, one value a second, oldest first. Kept in
/// memory only, and never about destinations; an upstream change starts it afresh.
struct HistoryView {
    /// The wall clock (milliseconds since the Unix epoch) at the end of the last second.
    std::int64_t end = 0;
    /// Bytes carried from clients towards the upstream, and back, in each second (a tunnel's
    /// bytes as they move, not when it ends).
    std::vector<std::int64_t> bytesUp;
    std::vector<std::int64_t> bytesDown;
    /// Client connections open at the end of each second.
    std::vector<std::int64_t> open;
    /// Connections opened through the upstream, and failed attempts, in each second.
    std::vector<std::int64_t> opened;
    std::vector<std::int64_t> failed;
    /// The failures of the last span seconds up to now, one entry per code, the latest first:
    /// the code, the message of its latest failure, how many, and when the latest was.
    struct Failure {
        upstream::ErrorCode code = upstream::ErrorCode::protocol;
        std::string message;
        std::int64_t count = 0;
        std::int64_t lastAt = 0;
    };
    std::vector<Failure> failures;
    /// The median time a new connection waited for the upstream (its handshake, and the
    /// connection itself when no spare was ready) over the last waitSpan seconds, in
    /// microseconds, and how many it is taken over; nothing without any.
    std::optional<std::int64_t> waitMedianMicros;
    std::int64_t waits = 0;
    std::int64_t span = 0;
    std::int64_t waitSpan = 0;
};

/// The JSON object of the history route: "stepMs", "spanSec", "end", the series ("bytesUp",
/// "bytesDown", "open", "opened", "failed"), "failures" (each "code", "error", "hint",
/// "count", "lastAt") and "wait" ("medianMs", null without any, "count", "spanSec").
nlohmann::json historyToJson(const HistoryView& h);

/// Time limits of the front ends. The defaults are the product's; tests shorten them.
struct Limits {
    /// From a client's connection to its request: the SOCKS5 or HTTP handshake.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
    /// Opening a connection through the upstream.
    std::chrono::steady_clock::duration dial = std::chrono::seconds(25);
    /// One forwarded HTTP exchange in all...
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(600);
    /// ...and each step of it, and a kept-alive client's wait for its next request.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(90);
    /// How long a tunnel's other direction may go on once one direction has ended.
    std::chrono::steady_clock::duration grace = std::chrono::seconds(30);
    /// After this many connections have closed, or when the last open one closes, freed
    /// memory goes back to the system...
    std::uint64_t releaseAfter = 256;
    /// ...this long after, so that a burst is released once.
    std::chrono::steady_clock::duration releaseDelay = std::chrono::seconds(5);
    /// Connections that have not logged in yet, at most; past it the one that has waited
    /// longest is closed. 0: chosen from the open-file limit when the proxy starts.
    std::size_t unauthenticated = 0;
};

class Core;
struct TestSeam;

/// The local proxy: one loopback listener serving SOCKS5 and HTTP on the same port, the
/// current upstream, the statistics and the set of open client connections. All sockets
/// live on the io_context it was made with; every operation but Serve may be called from
/// any thread.
class Proxy {
public:
    /// Listens on 127.0.0.1:preferredPort, or on a port the system picks when that fails;
    /// every outgoing connection goes through dialer, and the front ends keep limits.
    /// Returns the proxy, or nullptr with ec set when neither port works.
    static std::unique_ptr<Proxy> ListenProxy(asio::io_context& ioc, std::uint16_t preferredPort,
                                              std::shared_ptr<upstream::Dialer> dialer,
                                              boost::system::error_code& ec, Limits limits = {});

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy();

    /// Accepts until Close; each connection is served on a task of its own.
    asio::awaitable<void> Serve();
    /// Stops accepting; accepted connections run on.
    void Close();

    /// Sets the login clients must present; before Serve starts.
    void SetLocalKey(std::string user, std::string pass);
    /// That login, which the status reply hands to the extension.
    struct Login {
        std::string user;
        std::string pass;
    };
    Login LocalLogin() const;

    /// A copy of the current upstream, or nothing.
    std::optional<upstream::Upstream> Upstream() const;
    /// Replaces the upstream; on a real change clears the last result and closes every
    /// client connection. Returns whether it changed.
    bool SetUpstream(std::optional<upstream::Upstream> next);
    /// A snapshot of the counters.
    localproxy::Stats Stats() const;
    /// The last few minutes, one sample a second.
    HistoryView History() const;
    /// How the helper speaks to the upstream now, in words for the page ("SOCKS5 upstream",
    /// "HTTP upstream", "HTTPS upstream"; for HTTPS, once known, ", HTTP/1.1" or ", HTTP/2"
    /// and then ": 37 tunnels on 1 connection" while it has connections); empty without one.
    /// The one place that says it.
    std::string UpstreamProtocol() const;
    /// Whether the upstream in use is an HTTPS proxy that chose HTTP/2.
    bool UpstreamSpeaksHttp2() const;
    /// The port the listener is bound to.
    std::uint16_t Port() const;

private:
    friend struct TestSeam;
    explicit Proxy(std::unique_ptr<Core> c);
    std::unique_ptr<Core> inner;
};

}  // namespace vkch::localproxy
