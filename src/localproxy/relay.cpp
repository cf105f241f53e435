#include "localproxy/relay.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_copy.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace vkch::localproxy {
namespace {

// Enough idle buffers for bursts of tunnels; beyond that they go back to the allocator.
constexpr std::size_t maxIdleBuffers = 32;

std::mutex poolMu;
// Never destroyed: idle buffers stay reachable until the process ends.
std::vector<char*>& poolList() {
    static auto* list = new std::vector<char*>();
    return *list;
}
std::atomic<std::size_t> buffersMade{0};

ConnPtr unwrapIfEmpty(ConnPtr c) {
    if (auto* b = dynamic_cast<net::BufConn*>(c.get()); b && b->buffered() == 0) {
        return b->wrappedPtr();
    }
    return c;
}

// Shared by the two directions of one tunnel and by pipe itself; the direction that runs
// past the grace period still finds it alive.
struct TunnelState {
    explicit TunnelState(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    int done = 0;
};

constexpr const char* recovered = "proxy: recovered from internal error";

// The client-to-upstream direction, which runs as a task of its own (the other one runs
// inside pipe). Holds what it needs by value: it may outlive the tunnel's task after the
// grace period.
struct Upward {
    std::shared_ptr<Traffic> traffic;
    std::shared_ptr<TunnelState> st;
    ConnPtr dst;
    ConnPtr src;
    Clock::duration grace;

    // Counts the bytes and half-closes the upstream side. Ending first, this direction
    // gives the other the grace period: then the timer closes both connections, which
    // ends it.
    void ended(std::int64_t n) const {
        traffic->BytesUp.fetch_add(n, std::memory_order_relaxed);
        traffic->InFlightUp.fetch_sub(n, std::memory_order_relaxed);
        dst->closeWrite();
        if (++st->done == 2) {
            st->wake.cancel();
            return;
        }
        st->wake.expires_after(grace);
        st->wake.async_wait([d = dst, s = src](const error_code& ec) {
            if (!ec) {
                d->close();
                s->close();
            }
        });
    }
};

void startUpwardRelay(const asio::any_io_executor& ex, Upward up, std::int64_t before) {
    auto dst = up.dst;
    auto src = up.src;
    auto* moved = &up.traffic->InFlightUp;
    asio::co_spawn(ex, relay(std::move(dst), std::move(src), moved),
                   [up = std::move(up), before](std::exception_ptr e, std::int64_t n) {
                       if (e) {
                           util::logLine(recovered);
                           return;
                       }
                       up.ended(before + n);
                   });
}

// Two plain sockets are joined by a task that is the copy itself, with no frame of ours
// between: an idle tunnel holds its task's frames for as long as it is open.
void startUpward(const asio::any_io_executor& ex, Upward up) {
    auto* d = up.dst->plainSocket();
    auto* s = up.src->plainSocket();
    if (d == nullptr || s == nullptr) {
        startUpwardRelay(ex, std::move(up), 0);
        return;
    }
    // Taken before up moves into the handler; the counters stay where they are.
    auto* moved = &up.traffic->InFlightUp;
    asio::co_spawn(ex, net::socketCopy(*d, *s, moved),
                   [up = std::move(up)](std::exception_ptr e, net::CopyResult c) mutable {
                       if (e) {
                           util::logLine(recovered);
                           return;
                       }
                       if (c.finished) {
                           up.ended(c.written);
                           return;
                       }
                       // No socket-to-socket copy here: relay's buffer carries it.
                       auto exec = up.dst->get_executor();
                       startUpwardRelay(exec, std::move(up), c.written);
                   });
}

// Waits until count directions have ended or the deadline passes; a direction's end
// cancels the wait, the deadline lets it expire.
asio::awaitable<void> waitFor(TunnelState& st, int count, Clock::time_point deadline) {
    while (st.done < count && Clock::now() < deadline) {
        st.wake.expires_at(deadline);
        co_await st.wake.async_wait(util::useTuple);
    }
}

struct Ahead {
    std::int64_t written = 0;
    bool goOn = false;
};

// Hands dst the bytes the handshake reader already holds. In a coroutine of its own so that
// its buffer is gone before the long copy starts.
asio::awaitable<Ahead> sendAhead(Conn& dst, net::BufConn& b, std::atomic<std::int64_t>* moved) {
    auto tok = util::useTuple;
    std::vector<char> ahead(b.buffered());
    std::size_t got = 0;
    while (b.buffered() > 0 && got < ahead.size()) {
        auto [ec, n] =
            co_await b.async_read_some(asio::buffer(ahead.data() + got, ahead.size() - got), tok);
        if (ec) {
            break;
        }
        got += n;
    }
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer(ahead.data(), got), tok);
    Ahead r;
    r.written = static_cast<std::int64_t>(n);
    r.goOn = !ec && b.buffered() == 0;
    if (moved != nullptr) {
        moved->fetch_add(r.written, std::memory_order_relaxed);
    }
    co_return r;
}

// Copies src to dst through a pooled buffer until src ends or either fails; the bytes
// written, which moved (when given) gets write by write.
asio::awaitable<std::int64_t> bufferCopy(Conn& dst, Conn& src, std::atomic<std::int64_t>* moved) {
    auto tok = util::useTuple;
    std::int64_t written = 0;
    auto buf = BufferPool::take();
    for (;;) {
        auto [rec, n] = co_await src.async_read_some(asio::buffer(buf.get(), relayBufferSize), tok);
        if (n > 0) {
            auto [wec, m] = co_await asio::async_write(dst, asio::buffer(buf.get(), n), tok);
            written += static_cast<std::int64_t>(m);
            if (moved != nullptr) {
                moved->fetch_add(static_cast<std::int64_t>(m), std::memory_order_relaxed);
            }
            if (wec) {
                break;
            }
        }
        if (rec) {
            break;
        }
    }
    co_return written;
}

}  // namespace

void BufferPool::Deleter::operator()(char* p) const {
    {
        std::lock_guard lock(poolMu);
        if (poolList().size() < maxIdleBuffers) {
            poolList().push_back(p);
            return;
        }
    }
    delete[] p;
}

BufferPool::Buffer BufferPool::take() {
    {
        std::lock_guard lock(poolMu);
        auto& list = poolList();
        if (!list.empty()) {
            char* p = list.back();
            list.pop_back();
            return Buffer(p);
        }
    }
    buffersMade.fetch_add(1, std::memory_order_relaxed);
    return Buffer(new char[relayBufferSize]);
}

std::size_t BufferPool::idle() {
    std::lock_guard lock(poolMu);
    return poolList().size();
}

std::size_t BufferPool::made() { return buffersMade.load(std::memory_order_relaxed); }

asio::awaitable<std::int64_t> relay(ConnPtr dst, ConnPtr src, std::atomic<std::int64_t>* moved) {
    std::int64_t written = 0;
    dst = unwrapIfEmpty(std::move(dst));

    // Bytes the handshake reader already holds go first; after them the source is used
    // unwrapped, so a client that sent ahead still gets the socket-to-socket path.
    if (auto* b = dynamic_cast<net::BufConn*>(src.get()); b && b->buffered() > 0) {
        auto ahead = co_await sendAhead(*dst, *b, moved);
        written += ahead.written;
        if (!ahead.goOn) {
            co_return written;
        }
        src = b->wrappedPtr();
    }

    auto* dsock = dst->plainSocket();
    auto* ssock = src->plainSocket();
    if (dsock != nullptr && ssock != nullptr) {
        auto copied = co_await net::socketCopy(*dsock, *ssock, moved);
        written += copied.written;
        if (copied.finished) {
            co_return written;
        }
    }
    auto rest = co_await bufferCopy(*dst, *src, moved);
    written += rest;
    co_return written;
}

asio::awaitable<void> pipe(Core& px, Tunnel t) {
    // Settings change on this same thread, so nothing can slip in between this check and
    // the first byte relayed; a later change closes the client, which ends the tunnel.
    if (!px.isCurrent(t.generation)) {
        t.client->close();
        t.upstreamSide->close();
        co_return;
    }
    // Locals here are held for as long as the tunnel is open, so there are few.
    auto st = std::make_shared<TunnelState>(t.client->get_executor());
    startUpward(t.client->get_executor(),
                Upward{px.traffic(), st, t.upstreamSide, t.client, px.limits().grace});

    // The upstream-to-client direction runs here rather than as a task of its own, and two
    // plain sockets are joined without relay's frame between.
    std::int64_t n = 0;
    auto* d = t.client->plainSocket();
    auto* s = t.upstreamSide->plainSocket();
    auto* moved = &px.traffic()->InFlightDown;
    if (d != nullptr && s != nullptr) {
        auto copied = co_await net::socketCopy(*d, *s, moved);
        n = copied.written;
        if (!copied.finished) {
            // No socket-to-socket copy here: the pooled buffer carries it.
            auto rest = co_await bufferCopy(*t.client, *t.upstreamSide, moved);
            n += rest;
        }
    } else {
        auto all = co_await relay(t.client, t.upstreamSide, moved);
        n = all;
    }
    px.traffic()->BytesDown.fetch_add(n, std::memory_order_relaxed);
    px.traffic()->InFlightDown.fetch_sub(n, std::memory_order_relaxed);
    t.client->closeWrite();
    if (++st->done == 1) {
        // The grace period: the other direction may still finish what it carries.
        co_await waitFor(*st, 2, Clock::now() + px.limits().grace);
    } else {
        // Stops the grace timer the other direction left running.
        st->wake.cancel();
    }
    t.client->close();
    t.upstreamSide->close();
}

}  // namespace vkch::localproxy
