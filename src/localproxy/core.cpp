#include "localproxy/core.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "localproxy/http_server.hpp"
#include "localproxy/relay.hpp"
#include "localproxy/socks_server.hpp"
#include "net/ip.hpp"
#include "trust/peer_owner.hpp"
#include "trust/secret.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"

namespace vkch::localproxy {
namespace {

constexpr auto acceptRetry = std::chrono::milliseconds(50);
constexpr std::size_t readerSize = 4096;
constexpr const char* recovered = "proxy: recovered from internal error";

// Connections that have not logged in may hold a quarter of the descriptors. A tunnel holds
// two (the client's and the upstream's), a UDP association four, and the control server and
// the helper's files need theirs: three quarters keep the user served however many idle
// connections another process opens. No browser has more than a few dozen handshakes under
// way at once, and each waiting connection holds a task and a reader, so 512 is plenty
// where the limit is high or there is none.
std::size_t unauthenticatedCap(std::uint64_t openFiles) {
    constexpr std::uint64_t least = 16;
    constexpr std::uint64_t most = 512;
    if (openFiles == 0) {
        return most;
    }
    return static_cast<std::size_t>(std::clamp(openFiles / 4, least, most));
}

bool isLoopbackConn(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    return !ec && net::isLoopbackIP(ep.address());
}

// Reads the first bytes and serves the handshake they begin. A task of its own, so that
// its reader, parser and waits are gone once it ends: an open tunnel holds only the
// connection task's few locals.
asio::awaitable<std::optional<Tunnel>> handshake(Core& px, ConnPtr conn) {
    conn->setDeadline(Clock::now() + px.limits().handshake);
    beast::flat_buffer reader;
    auto [ec, n] = co_await conn->async_read_some(reader.prepare(readerSize), util::useTuple);
    if (ec || n == 0) {
        co_return std::nullopt;
    }
    reader.commit(n);
    auto first = static_cast<const unsigned char*>(reader.data().data())[0];
    // Results are named before use: GCC 12 mishandles temporaries in co_await expressions.
    std::optional<Tunnel> tunnel;
    if (first == 0x05) {
        auto t = co_await serveSocks(px, std::move(conn), std::move(reader));
        tunnel = std::move(t);
    } else {
        auto t = co_await serveHTTP(px, std::move(conn), std::move(reader));
        tunnel = std::move(t);
    }
    co_return tunnel;
}

}  // namespace

Core::Core(asio::io_context& ctx, tcp::acceptor listener, std::shared_ptr<upstream::Dialer> d,
           Limits limits)
    : ioc(ctx),
      lim(limits),
      dialer(std::move(d)),
      release(std::make_shared<Release>(ctx)),
      historyClock(std::make_shared<HistoryClock>(ctx, counters)),
      ln(std::move(listener)),
      shutdown(ctx.get_executor()),
      waitingCap(limits.unauthenticated != 0 ? limits.unauthenticated
                                             : unauthenticatedCap(util::openFileLimit())) {
    boost::system::error_code ec;
    boundPort = ln.local_endpoint(ec).port();
}

asio::awaitable<void> Core::serve() {
    for (;;) {
        auto [ec, sock] = co_await ln.async_accept(util::useTuple);
        if (ec) {
            if (shutdown.raised()) {
                co_return;
            }
            asio::steady_timer t(ioc, acceptRetry);
            co_await t.async_wait(util::useTuple);
            if (shutdown.raised()) {
                co_return;
            }
            continue;
        }
        // handle has its own guard; anything reaching the spawn's escaped the guard itself.
        util::spawn(ioc.get_executor(), handle(std::move(sock)), recovered);
    }
}

void Core::close() {
    auto doClose = [this] {
        shutdown.raise();
        boost::system::error_code ignored;
        ln.cancel(ignored);
        ln.close(ignored);
        release->timer.cancel();
        historyClock->stop();
    };
    if (ioc.get_executor().running_in_this_thread() || ioc.stopped()) {
        doClose();
        return;
    }
    // Shared, because after a timed-out wait the posted work may still run.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc, [doClose, done] {
        doClose();
        done->set_value();
    });
    // The network thread may already be gone at shutdown; never wait forever.
    fut.wait_for(std::chrono::seconds(2));
}

asio::awaitable<void> Core::handle(tcp::socket sock) {
    if (!isLoopbackConn(sock)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return;
    }
    ConnPtr conn = std::make_shared<net::TcpConn>(std::move(sock));
    // Anyone on the machine can open connections and never log in; past the cap one of
    // those goes (another account's before the user's), so they never crowd out the user's.
    if (auto victim = track(conn, true)) {
        victim->close();
    }
    // A connection holds two sockets, its own and the upstream's.
    records.reserve(ioc, 2 * static_cast<std::size_t>(
                                 counters->Active.fetch_add(1, std::memory_order_relaxed) + 1));
    struct Cleanup {
        Core& px;
        ConnPtr c;
        ~Cleanup() {
            px.counters->Active.fetch_sub(1, std::memory_order_relaxed);
            px.track(c, false);
            c->close();
            px.noteClosed();
        }
    } cleanup{*this, conn};

    try {
        // The local key may have been taken by a program that listened on this port while no
        // helper ran (the browser sends it unasked): where the system tells who holds a
        // socket, only the user's own connections are served, before a byte is read.
        if (trust::socketOwnersKnown()) {
            auto owner = co_await trust::tcpPeerOwnerAsync(*conn->tcpSocket());
            if (!trust::passesOwnerCheck(owner)) {
                co_return;
            }
            ownerIsUser(*conn);
        }
        {
            std::lock_guard lock(statsMu);
            ++stats.Total;
        }
        historyClock->wake();
        auto tunnel = co_await handshake(*this, conn);
        if (tunnel) {
            co_await pipe(*this, std::move(*tunnel));
        }
    } catch (...) {
        util::logLine(recovered);
    }
}

ConnPtr Core::track(const ConnPtr& c, bool add) {
    std::lock_guard lock(connsMu);
    if (!add) {
        conns.erase(c.get());
        if (auto it = waitingSince.find(c.get()); it != waitingSince.end()) {
            waiting.erase(it->second);
            waitingSince.erase(it);
        }
        return nullptr;
    }
    conns.emplace(c.get(), c);
    waiting.emplace(arrivals, Waiting{c.get(), c});
    waitingSince.emplace(c.get(), arrivals);
    ++arrivals;
    if (waiting.size() <= waitingCap) {
        return nullptr;
    }
    // The oldest one not found to be the user's, but for c, whose owner is not known yet;
    // only when every other one is the user's, the oldest.
    auto victimAt = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) {
        return !w.second.users && w.second.raw != c.get();
    });
    if (victimAt == waiting.end()) {
        victimAt = waiting.begin();
    }
    ConnPtr victim = victimAt->second.conn.lock();
    waitingSince.erase(victimAt->second.raw);
    waiting.erase(victimAt);
    return victim;
}

void Core::ownerIsUser(const Conn& c) {
    std::lock_guard lock(connsMu);
    if (auto it = waitingSince.find(&c); it != waitingSince.end()) {
        waiting.at(it->second).users = true;
    }
}

void Core::loggedIn(const Conn& c) {
    std::lock_guard lock(connsMu);
    if (auto it = waitingSince.find(&c); it != waitingSince.end()) {
        waiting.erase(it->second);
        waitingSince.erase(it);
    }
}

// A connection's coroutine frame, buffers and parser come from the network thread's heap,
// which glibc keeps resident after they are freed: without this, a burst of thousands of
// tunnels leaves the helper 100 MiB larger for the rest of its life.
void Core::noteClosed() {
    auto& r = *release;
    ++r.closed;
    const bool idle = counters->Active.load(std::memory_order_relaxed) == 0;
    if ((r.closed < lim.releaseAfter && !idle) || r.armed || shutdown.raised()) {
        return;
    }
    r.armed = true;
    r.timer.expires_after(lim.releaseDelay);
    r.timer.async_wait([r = release](const boost::system::error_code& ec) {
        r->armed = false;
        if (ec) {
            return;
        }
        r->closed = 0;
        util::releaseFreeMemory();
        r->done.fetch_add(1, std::memory_order_relaxed);
    });
}

void Core::closeAll() {
    std::vector<ConnPtr> victims;
    {
        std::lock_guard lock(connsMu);
        victims.reserve(conns.size());
        for (auto& [raw, weak] : conns) {
            if (auto c = weak.lock()) {
                victims.push_back(std::move(c));
            }
        }
    }
    if (victims.empty()) {
        return;
    }
    // Sockets belong to the network thread, and the caller must not wait for them.
    asio::post(ioc, [victims = std::move(victims)] {
        for (const auto& c : victims) {
            c->close();
        }
    });
}

Settings Core::current() const {
    std::shared_lock lock(mu);
    return {up, generation};
}

bool Core::isCurrent(std::uint64_t gen) const {
    std::shared_lock lock(mu);
    return gen == generation;
}

bool Core::setUpstream(std::optional<upstream::Upstream> next) {
    std::unique_lock lock(mu);
    if (upstream::Equal(up, next)) {
        return false;
    }
    up = std::move(next);
    ++generation;
    {
        std::lock_guard slock(statsMu);
        stats.LastOK = 0;
        stats.LastErrAt = 0;
        stats.LastErrCode.clear();
        stats.LastErrMsg.clear();
    }
    closeAll();
    // Connections warmed for the old upstream must not linger either.
    dialer->DropSpares();
    historyClock->reset();
    return true;
}

localproxy::Stats Core::snapshot() const {
    localproxy::Stats s;
    {
        std::lock_guard lock(statsMu);
        s = stats;
    }
    s.Active = counters->Active.load(std::memory_order_relaxed);
    s.BytesUp = counters->BytesUp.load(std::memory_order_relaxed);
    s.BytesDown = counters->BytesDown.load(std::memory_order_relaxed);
    return s;
}

void Core::setLocalKey(std::string user, std::string pass) {
    authUser = std::move(user);
    authPass = std::move(pass);
}

bool Core::keyOK(std::string_view user, std::string_view pass) const {
    if (authUser.empty()) {
        return true;
    }
    bool userOK = trust::constantTimeEqual(user, authUser);
    bool passOK = trust::constantTimeEqual(pass, authPass);
    return userOK & passOK;
}

void Core::denied() {
    std::lock_guard lock(statsMu);
    ++stats.AuthDenied;
}

std::optional<std::string> FailureLog::admit(const upstream::UpstreamError& err,
                                             Clock::time_point now) {
    std::lock_guard lock(mu);
    auto& s = seen[err.Code];
    if (s.logged && now - *s.logged < window) {
        ++s.held;
        return std::nullopt;
    }
    std::uint64_t heldByBudget = 0;
    if (!overall.take(now, heldByBudget)) {
        ++s.held;
        return std::nullopt;
    }
    auto held = std::exchange(s.held, 0);
    s.logged = now;
    // Messages are fixed texts (a reply code or an HTTP status at most): never a host or login.
    // What to do goes with every line.
    std::string line = "upstream failure: " + std::string(upstream::codeText(err.Code)) + ": " +
                       err.Msg + " (" + std::string(upstream::hint(err.Code)) + ")";
    if (held > 0) {
        line += " (and " + std::to_string(held) + " more held back)";
    }
    return line;
}

void Core::noteResult(const std::optional<upstream::UpstreamError>& err,
                      std::optional<Clock::duration> waited) {
    auto now = util::unixMillis();
    if (!err) {
        {
            std::lock_guard lock(statsMu);
            stats.LastOK = now;
        }
        historyClock->history.opened(Clock::now(), waited);
        return;
    }
    historyClock->history.failed(Clock::now(), now, *err);
    {
        std::lock_guard lock(statsMu);
        ++stats.Failed;
        // The upstream reached it but the destination failed: not the upstream's fault.
        if (err->Code != upstream::ErrorCode::target) {
            stats.LastErrAt = now;
            stats.LastErrCode = std::string(upstream::codeText(err->Code));
            stats.LastErrMsg = err->Msg;
        }
    }
    // Written after the lock: the status readers never wait on the log file.
    if (auto line = failureLog.admit(*err, Clock::now())) {
        util::logLine(*line);
    }
}

asio::awaitable<upstream::Result<Dialed>> Core::dial(Clock::time_point deadline, std::string host,
                                                     std::uint16_t port) {
    auto s = current();
    if (!s.up) {
        noteResult(upstream::errNoUpstream());
        co_return upstream::errNoUpstream();
    }
    const auto asked = Clock::now();
    auto r = co_await dialer->DialTCP(*s.up, deadline, std::move(host), port);
    if (!isCurrent(s.generation)) {
        // Neither the connection nor the result belongs to the settings now in force.
        if (r) {
            (*r)->close();
        }
        co_return upstream::upstreamError(upstream::Failure::settingsChanged);
    }
    if (!r) {
        noteResult(r.error());
        co_return r.error();
    }
    noteResult(std::nullopt, Clock::now() - asked);
    co_return util::made<Dialed>(std::move(*r), s.generation);
}

asio::awaitable<upstream::Result<upstream::Associated>> Core::associate(
    const upstream::Upstream& u, Clock::time_point deadline) {
    return dialer->Associate(u, deadline);
}

}  // namespace vkch::localproxy
