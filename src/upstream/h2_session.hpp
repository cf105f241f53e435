#pragma once

// HTTP/2 to an HTTPS upstream that chose "h2": every tunnel is a CONNECT stream of one shared
// connection, so a burst of tunnels costs one TCP and TLS handshake instead of one each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;

/// The limits of an HTTP/2 session. The defaults are the product's; tests shorten the times.
struct H2Limits {
    /// What the upstream may send on one tunnel before the browser's side has taken it, and
    /// on the whole connection: room for bulk transfers 100 ms away. A tunnel buffers at most
    /// its window.
    std::uint32_t streamWindow = 6 * 1024 * 1024;
    std::uint32_t connectionWindow = 15 * 1024 * 1024;
    /// A session that carries tunnels and heard nothing from the upstream this long asks
    /// with a PING...
    Clock::duration pingAfter = std::chrono::seconds(15);
    /// ...and counts as lost, its tunnels with it, when nothing comes back this long after.
    Clock::duration pingTimeout = std::chrono::seconds(10);
};

/// What asking a session for a tunnel gave.
struct H2Opened {
    /// The tunnel, or the error the HTTP/1.1 CONNECT client gives for the same answer.
    Result<ConnPtr> tunnel;
    /// The upstream did not take the request (it said it goes away before reaching it,
    /// refused the stream, or the session ended before any answer): nothing reached the
    /// destination, and the caller may ask again on another connection. tunnel then holds
    /// the error to report if it does not.
    bool notTaken = false;
};

/// One HTTP/2 connection to an HTTPS upstream, carrying tunnels as CONNECT streams. A handle:
/// copies share the session. Lives on its connection's executor (the network thread), where
/// every call must be made; it runs until close(), until its connection is lost, or, once
/// the upstream said it goes away, until its last tunnel ends. Dropping the last handle
/// ends nothing.
class H2Session {
public:
    /// Starts a session on tls, a TLS connection on which the server chose "h2"
    /// (chosenProtocol); the session takes it over and closes it when it ends.
    static H2Session start(ConnPtr tls, H2Limits lim = {});

    /// Asks the upstream for a tunnel to host:port on a stream of its own, with u's login
    /// (Basic) when it has one. The answer maps as httpConnect's does (2xx: the tunnel; 407:
    /// "auth"; any other status: "target"; no valid answer by deadline: "protocol"), and a
    /// host httpConnect refuses is refused alike; a failure ends only this stream. Asked
    /// beyond the upstream's limit on streams (see canTake), it waits for one to end. The
    /// tunnel's closeWrite ends the stream's sending side (END_STREAM) after what was
    /// written; the upstream's end reads as end of stream; its reset fails reads and writes
    /// at once; close resets the stream unless the upstream has ended it; a deadline acts
    /// as on a TCP connection (one that passes resets the stream). It has no TCP socket.
    asio::awaitable<H2Opened> open(const Upstream& u, std::string host, std::uint16_t port,
                                   Clock::time_point deadline) const;

    /// Whether open may be asked now: the session is up, the upstream has not said it goes
    /// away, and fewer streams are open than it allows at once.
    bool canTake() const;
    /// Tunnels open on the session, and requests for one under way. From any thread.
    std::size_t tunnels() const;
    /// Whether the session has ended: closed, lost, or gone away with its last tunnel. From
    /// any thread.
    bool ended() const;
    /// Ends the session and every tunnel on it at once: their reads and writes fail, and
    /// requests under way come back not taken. The upstream is told (GOAWAY) when that
    /// needs no wait. Calling it again does nothing.
    void close() const;
    /// done runs once, as a task of its own, when the session has ended and its tunnels with
    /// it (at once if it has already); it replaces one given before.
    void onEnded(std::function<void()> done) const;

    /// The session's state; its tunnels and its own tasks share it (h2_session.cpp).
    struct Core;

private:
    explicit H2Session(std::shared_ptr<Core> c) : core(std::move(c)) {}
    std::shared_ptr<Core> core;
};

}  // namespace vkch::upstream
