#pragma once

// Tunnels over HTTP/2 to an HTTPS upstream that chose "h2": the sessions kept for the
// settings in use, and the dial that puts a tunnel on one of them, opening a session only
// when none can take it, and one at a time. Inside upstream/ only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/conn.hpp"
#include "upstream/dial.hpp"
#include "upstream/h2_session.hpp"
#include "upstream/handshake.hpp"

namespace vkch::upstream {

struct DialerState;

/// What is known of the HTTP/2 sessions to the upstream in use. Guarded by mu; the
/// sessions themselves are used on ex only, where the first HTTP/2 dial ran.
struct H2Sessions {
    /// What the upstream chose the last time a connection offered it "h2".
    enum class Speaks : unsigned char { unknown, h2, http11 };

    std::mutex mu;
    /// The settings the rest is about; a dial for others starts afresh.
    std::optional<Upstream> settings;
    std::optional<asio::any_io_executor> ex;
    Speaks speaks = Speaks::unknown;
    /// Live sessions, the newest last.
    std::vector<H2Session> sessions;
    /// Set while a dial opens a session: the dials that find no session able to take their
    /// tunnel wait on it (cancelled when the opening is over, expiring at its deadline)
    /// instead of opening one each, so a burst shares one connection.
    std::shared_ptr<asio::steady_timer> opening;
    /// Counts resets, so that a session opened for settings since dropped is not kept.
    std::uint64_t generation = 0;
};

/// What trying a tunnel over HTTP/2 came to.
struct H2Dial {
    /// The answer, when a session carried the request or no connection could be opened.
    std::optional<Result<ConnPtr>> tunnel;
    /// Otherwise a new TLS connection to the upstream on which it chose HTTP/1.1 (or no
    /// protocol): the tunnel is asked for on it the HTTP/1.1 way.
    ConnPtr http11;
};

/// Whether a dial for the HTTPS upstream u on ex goes the HTTP/2 way first: not when the
/// upstream chose HTTP/1.1 when last offered "h2", nor on an executor other than that of the
/// sessions.
bool h2Worth(DialerState& st, const Upstream& u, const asio::any_io_executor& ex);

/// Asks for a tunnel to ask's destination on a session to u that can take it; when there is
/// none, waits for a session another dial is opening, or opens one (a new TLS connection
/// offering "h2" and "http/1.1"). A request the upstream did not take is asked again on
/// another session, twice at most. deadline bounds the whole.
asio::awaitable<H2Dial> dialOverH2(std::shared_ptr<DialerState> st, const DialSettings& s,
                                   const Upstream& u, const Ask& ask, Clock::time_point deadline);

/// Closes every session and forgets what the upstream chose; sessions being opened are
/// closed as soon as they are up. From any thread.
void dropH2Sessions(DialerState& st);

/// The sessions' connections and the tunnels they carry now. From any thread.
Dialer::Http2Use h2Use(DialerState& st);

}  // namespace vkch::upstream
