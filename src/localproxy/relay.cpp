#include "localproxy/relay.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_copy.hpp"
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

    void notice() {
        ++done;
        wake.cancel();
    }
};

// One direction holds what it needs by value: it may outlive the tunnel's task after the
// grace period.
asio::awaitable<void> direction(std::shared_ptr<Traffic> traffic, std::shared_ptr<TunnelState> st,
                                ConnPtr dst, ConnPtr src, bool up) {
    auto n = co_await relay(dst, src);
    (up ? traffic->BytesUp : traffic->BytesDown).fetch_add(n, std::memory_order_relaxed);
    dst->closeWrite();
    st->notice();
}

// Waits until count directions have ended or the deadline passes; a direction's notice
// cancels the wait, the deadline lets it expire.
asio::awaitable<void> waitFor(TunnelState& st, int count, Clock::time_point deadline) {
    while (st.done < count && Clock::now() < deadline) {
        st.wake.expires_at(deadline);
        co_await st.wake.async_wait(util::useTuple);
    }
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

asio::awaitable<std::int64_t> relay(ConnPtr dst, ConnPtr src) {
    auto tok = util::useTuple;
    std::int64_t written = 0;
    dst = unwrapIfEmpty(std::move(dst));

    // Bytes the handshake reader already holds go first; after them the source is used
    // unwrapped, so a client that sent ahead still gets the socket-to-socket path.
    if (auto* b = dynamic_cast<net::BufConn*>(src.get()); b && b->buffered() > 0) {
        std::vector<char> ahead(b->buffered());
        std::size_t got = 0;
        while (b->buffered() > 0 && got < ahead.size()) {
            auto [ec, n] = co_await b->async_read_some(
                asio::buffer(ahead.data() + got, ahead.size() - got), tok);
            if (ec) {
                break;
            }
            got += n;
        }
        auto [ec, n] = co_await asio::async_write(*dst, asio::buffer(ahead.data(), got), tok);
        written += static_cast<std::int64_t>(n);
        if (ec || b->buffered() > 0) {
            co_return written;
        }
        src = b->wrappedPtr();
    }

    auto* dsock = dst->plainSocket();
    auto* ssock = src->plainSocket();
    if (dsock != nullptr && ssock != nullptr) {
        auto copied = co_await net::socketCopy(*dsock, *ssock);
        written += copied.written;
        if (copied.finished) {
            co_return written;
        }
    }

    auto buf = BufferPool::take();
    for (;;) {
        auto [rec, n] =
            co_await src->async_read_some(asio::buffer(buf.get(), relayBufferSize), tok);
        if (n > 0) {
            auto [wec, m] = co_await asio::async_write(*dst, asio::buffer(buf.get(), n), tok);
            written += static_cast<std::int64_t>(m);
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

asio::awaitable<void> pipe(Core& px, Tunnel t) {
    ConnPtr client = std::move(t.client);
    ConnPtr upstreamSide = std::move(t.upstreamSide);
    // Settings change on this same thread, so nothing can slip in between this check and
    // the first byte relayed; a later change closes the client, which ends the tunnel.
    if (!px.isCurrent(t.generation)) {
        client->close();
        upstreamSide->close();
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<TunnelState>(ex);
    constexpr const char* recovered = "proxy: recovered from internal error";
    util::spawn(ex, direction(px.traffic(), st, upstreamSide, client, true), recovered);
    util::spawn(ex, direction(px.traffic(), st, client, upstreamSide, false), recovered);

    co_await waitFor(*st, 1, Clock::time_point::max());
    // The grace period: the other direction may still finish what it carries.
    co_await waitFor(*st, 2, Clock::now() + px.limits().grace);
    client->close();
    upstreamSide->close();
}

}  // namespace vkch::localproxy
