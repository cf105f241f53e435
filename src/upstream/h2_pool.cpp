/*
 * Puts tunnels to an HTTPS upstream on shared HTTP/2 sessions and opens a session only when none
 * can take one more. dialOverH2 loops over look(), which under the mutex gives it a session, a
 * timer to wait on, or the duty to open one. A dial with that duty reports back through opened(),
 * which stores the session and wakes the waiters. The mutex is never held across a co_await or the
 * closing of a session. The generation, raised when settings are replaced or dropped, keeps a
 * session opened for earlier settings out of the pool.
 */
#include "upstream/h2_pool.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "upstream/dialer_state.hpp"
#include "upstream/proxy_conn.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using Speaks = H2Sessions::Speaks;

// Ends sessions on their executor, the only place they may be used.
void closeOn(const std::optional<asio::any_io_executor>& ex, std::vector<H2Session> gone) {
    if (!ex || gone.empty()) {
        return;
    }
    asio::post(*ex, [gone = std::move(gone)] {
        for (const auto& s : gone) {
            s.close();
        }
    });
}

// What one look at the sessions found for a dial: a session to ask, an opening to wait
// for, or the duty to open one.
struct Look {
    std::optional<H2Session> session;
    std::shared_ptr<asio::steady_timer> wait;
    std::shared_ptr<asio::steady_timer> opening;
    std::uint64_t generation = 0;
};

Look look(H2Sessions& h, const Upstream& u, const asio::any_io_executor& ex,
          Clock::time_point deadline) {
    std::vector<H2Session> gone;
    Look l;
    {
        std::lock_guard lock(h.mu);
        if (!Equal(h.settings, u)) {
            gone = std::move(h.sessions);
            h.sessions.clear();
            h.settings = u;
            h.speaks = Speaks::unknown;
            ++h.generation;
        }
        h.ex = ex;
        std::erase_if(h.sessions, [](const H2Session& s) { return s.ended(); });
        // The newest session that can take one more: older ones may be going away.
        for (auto it = h.sessions.rbegin(); it != h.sessions.rend(); ++it) {
            // canTake reads the session's own state, so look() has to run on the sessions'
            // executor; h2Worth answers no on another one.
            if (it->canTake()) {
                l.session = *it;
                break;
            }
        }
        if (!l.session) {
            if (h.opening) {
                l.wait = h.opening;
            } else {
                // The timer serves as an event: waiters wake when opened() cancels it, or at this
                // dial's deadline at the latest.
                h.opening = std::make_shared<asio::steady_timer>(ex);
                h.opening->expires_at(deadline);
                l.opening = h.opening;
                l.generation = h.generation;
            }
        }
    }
    closeOn(ex, std::move(gone));
    return l;
}

// The opening is over: the session it made (if any) joins the others, then the dials
// waiting for it look again.
bool opened(H2Sessions& h, const Look& l, std::optional<H2Session> session, Speaks speaks) {
    bool kept = false;
    {
        std::lock_guard lock(h.mu);
        if (h.opening == l.opening) {
            h.opening.reset();
        }
        // If the duty was taken at generation 4 and dropH2Sessions has since made it 5, neither
        // the session nor the protocol is recorded, and false tells the caller to close the
        // session.
        if (h.generation == l.generation) {
            h.speaks = speaks;
            if (session) {
                h.sessions.push_back(*session);
                kept = true;
            }
        }
    }
    l.opening->cancel();
    return kept;
}

}  // namespace

bool h2Worth(DialerState& st, const Upstream& u, const asio::any_io_executor& ex) {
    auto& h = st.h2;
    std::lock_guard lock(h.mu);
    if (h.ex && *h.ex != ex) {
        return false;
    }
    // Unknown counts as worth trying, so that the first dial finds out; only HTTP/1.1 chosen under
    // these same settings says no.
    return !(Equal(h.settings, u) && h.speaks == Speaks::http11);
}

asio::awaitable<H2Dial> dialOverH2(std::shared_ptr<DialerState> st, const DialSettings& s,
                                   const Upstream& u, const Ask& ask, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // st is held by value, so this reference stays valid across the waits below; s, u and ask are
    // references that the caller must keep alive until the dial ends.
    auto& h = st->h2;
    int notTaken = 0;
    for (;;) {
        if (Clock::now() >= deadline) {
            co_return H2Dial{upstreamError(Failure::proxyTimeout), nullptr};
        }
        auto l = look(h, u, ex, deadline);
        if (l.wait) {
            co_await l.wait->async_wait(util::useTuple);
            continue;
        }
        if (!l.session) {
            auto conn = co_await openProxy(st->cache, s, u, deadline, Alpn::h2OrHttp11);
            if (!conn) {
                // A failed connection says nothing about the protocol, so the next dial offers
                // both again.
                opened(h, l, std::nullopt, Speaks::unknown);
                co_return H2Dial{conn.error(), nullptr};
            }
            if (chosenProtocol(**conn) != AppProtocol::h2) {
                opened(h, l, std::nullopt, Speaks::http11);
                co_return H2Dial{std::nullopt, std::move(*conn)};
            }
            auto session = H2Session::start(std::move(*conn));
            if (!opened(h, l, session, Speaks::h2)) {
                // The settings were dropped while it opened: it belongs to nobody.
                session.close();
                co_return H2Dial{upstreamError(Failure::upstreamClosed), nullptr};
            }
            l.session = session;
        }
        auto r = co_await l.session->open(u, ask.host, ask.port, deadline);
        // The first two refusals go round again; the third makes notTaken 3 and its error is
        // returned, so at most three attempts are made.
        if (r.notTaken && ++notTaken < 3) {
            // Nothing reached the destination: another session may take it.
            continue;
        }
        co_return H2Dial{std::move(r.tunnel), nullptr};
    }
}

void dropH2Sessions(DialerState& st) {
    auto& h = st.h2;
    std::vector<H2Session> gone;
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(h.mu);
        gone = std::move(h.sessions);
        h.sessions.clear();
        h.settings.reset();
        h.speaks = Speaks::unknown;
        ++h.generation;
        ex = h.ex;
    }
    closeOn(ex, std::move(gone));
}

Dialer::Http2Use h2Use(DialerState& st) {
    auto& h = st.h2;
    Dialer::Http2Use use;
    std::lock_guard lock(h.mu);
    use.chosen = h.speaks == Speaks::h2       ? Dialer::Http2Use::Chosen::h2
                 : h.speaks == Speaks::http11 ? Dialer::Http2Use::Chosen::http11
                                              : Dialer::Http2Use::Chosen::unknown;
    // Ended sessions stay listed until the next look() removes them, so they are skipped here.
    // Both calls read atomics, which is why any thread may ask.
    for (const auto& s : h.sessions) {
        if (!s.ended()) {
            ++use.connections;
            use.tunnels += s.tunnels();
        }
    }
    return use;
}

}  // namespace vkch::upstream
