#include "upstream/spare_life.hpp"

#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/handshake.hpp"
#include "upstream/proxy_conn.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

// Spares that left the pool: their connections close and their timers let them go.
// Network thread only.
void closeSpares(const std::vector<SparePtr>& gone) {
    for (const auto& s : gone) {
        if (s->conn) {
            s->conn->close();
        }
        s->timer.cancel();
    }
}

void startWarmUps(const std::shared_ptr<DialerState>& st, const asio::any_io_executor& ex,
                  int count, const DialSettings& s, const Upstream& u, std::uint64_t generation);

void reviewSpare(const std::weak_ptr<DialerState>& weak, const SparePtr& spare);

// The spare's timer looks at it when its life or the quiet spell ends. The wait owns the
// spare; the state is only pointed at, so a Dialer that is gone leaves nothing behind.
void armReview(const std::weak_ptr<DialerState>& weak, const SparePtr& spare,
               Clock::time_point at) {
    spare->timer.expires_at(at);
    spare->timer.async_wait([weak, spare](const error_code& ec) {
        if (!ec) {
            reviewSpare(weak, spare);
        }
    });
}

void reviewSpare(const std::weak_ptr<DialerState>& weak, const SparePtr& spare) {
    auto st = weak.lock();
    if (!st) {
        spare->conn->close();
        return;
    }
    std::vector<SparePtr> gone;
    bool stays = false;
    Clock::time_point next;
    int due = 0;
    DialSettings s;
    Upstream u;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(st->spareMu);
        if (spare->gone) {
            // Taken or dropped meanwhile; whoever did that deals with it.
            return;
        }
        const auto now = Clock::now();
        const auto& lim = st->warmWith.spares;
        st->spares.sweep(now, lim, gone);
        stays = !spare->gone;
        if (stays) {
            next = st->spares.reviewAt(*spare, lim);
        }
        // An expired spare is replaced while tunnels are still being asked for.
        due = st->spares.warmUpsDue(now, lim);
        if (due > 0) {
            s = st->warmWith;
            u = *st->spares.settings();
            generation = st->spares.generation();
        }
    }
    closeSpares(gone);
    if (stays) {
        armReview(st, spare, next);
    }
    if (due > 0) {
        startWarmUps(st, spare->timer.get_executor(), due, s, u, generation);
    }
}

// Opens and readies one spare for u, and hands it to the pool, or closes it when the
// settings changed meanwhile. A failure is told to the pool alone: no tunnel waits on a
// warm-up, so neither the statistics nor the log hear of it.
asio::awaitable<void> warmUp(std::shared_ptr<DialerState> st, DialSettings s, Upstream u,
                             std::uint64_t generation) {
    const auto began = Clock::now();
    ConnPtr conn;
    Stage stage = Stage::connected;
    auto dialed = co_await openProxy(st->cache, s, u, began + s.handshakeTimeout);
    if (dialed) {
        conn = std::move(*dialed);
        // An upstream that took a pipelined handshake gets the whole of it with the
        // tunnel's request; any other SOCKS5 upstream is greeted and logged in ahead, step
        // by step. An HTTP proxy's one step is the request itself.
        const bool pipelines =
            s.pipelining && st->pipelining.proven(u.addr()) && !st->pipelining.refused(u.addr());
        if (u.Kind == ProxyKind::socks5 && !pipelines) {
            conn->setDeadline(Clock::now() + s.handshakeTimeout);
            auto steps = stepsFor(u, Stage::connected, Stage::greeted, Ask{}, false);
            auto greeted = co_await shakeHands(conn, *steps, false);
            if (greeted.result) {
                conn->clearDeadline();
                stage = Stage::greeted;
            } else {
                conn->close();
                conn.reset();
            }
        }
    }
    SparePtr spare;
    if (conn) {
        spare = std::make_shared<Spare>(conn, Clock::now(), stage);
    }
    bool kept = false;
    Clock::time_point review;
    {
        std::lock_guard lock(st->spareMu);
        const auto& lim = st->warmWith.spares;
        kept = st->spares.warmed(generation, spare, began, Clock::now(), lim);
        if (kept && spare) {
            review = st->spares.reviewAt(*spare, lim);
        }
    }
    if (!spare) {
        co_return;
    }
    if (!kept) {
        spare->conn->close();
        co_return;
    }
    armReview(st, spare, review);
}

void startWarmUps(const std::shared_ptr<DialerState>& st, const asio::any_io_executor& ex,
                  int count, const DialSettings& s, const Upstream& u, std::uint64_t generation) {
    for (int i = 0; i < count; ++i) {
        util::spawn(ex, warmUp(st, s, u, generation),
                    "upstream: warm-up ended by an internal error");
    }
}

}  // namespace

TakenSpare takeSpare(const std::shared_ptr<DialerState>& st, const DialSettings& s,
                     const Upstream& u, const asio::any_io_executor& ex) {
    const auto& lim = s.spares;
    std::vector<SparePtr> gone;
    TakenSpare got;
    int due = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(st->spareMu);
        if (!st->spareEx) {
            st->spareEx = ex;
        } else if (*st->spareEx != ex) {
            return {};
        }
        st->warmWith = s;
        const auto now = Clock::now();
        st->spares.arrival(u, now, gone);
        got = st->spares.take(now, lim, gone);
        due = st->spares.warmUpsDue(now, lim);
        generation = st->spares.generation();
    }
    closeSpares(gone);
    startWarmUps(st, ex, due, s, u, generation);
    return got;
}

void noteSpareAnswered(DialerState& st, const DialSettings& s, bool answered) {
    std::lock_guard lock(st.spareMu);
    st.spares.spareAnswered(answered, Clock::now(), s.spares);
}

void noteDialSucceeded(const std::shared_ptr<DialerState>& st, const DialSettings& s,
                       const Upstream& u, const asio::any_io_executor& ex) {
    int due = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(st->spareMu);
        // The settings may have changed while the dial ran.
        if (st->spareEx != ex || !st->spares.isFor(u)) {
            return;
        }
        if (!st->spares.dialSucceeded()) {
            return;
        }
        due = st->spares.warmUpsDue(Clock::now(), s.spares);
        generation = st->spares.generation();
    }
    startWarmUps(st, ex, due, s, u, generation);
}

void dropSpares(DialerState& st) {
    std::vector<SparePtr> gone;
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(st.spareMu);
        st.spares.dropAll(gone);
        ex = st.spareEx;
    }
    if (!gone.empty() && ex) {
        // Sockets belong to the network thread, and the caller may be on another.
        asio::dispatch(*ex, [gone = std::move(gone)] { closeSpares(gone); });
    }
}

}  // namespace vkch::upstream
