#include "localproxy/proxy.hpp"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "localproxy/core.hpp"
#include "localproxy/frontends.hpp"
#include "util/ip.hpp"
#include "util/listen.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"

namespace vkch::localproxy {
namespace {

constexpr auto acceptRetry = std::chrono::milliseconds(50);
constexpr std::size_t readerSize = 4096;
constexpr const char* recovered = "proxy: recovered from internal error";

tcp::acceptor listenLoopback(asio::io_context& ioc, std::uint16_t port,
                             boost::system::error_code& ec) {
    tcp::acceptor a(ioc);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    a.open(ep.protocol(), ec);
    if (ec) {
        return a;
    }
    // A helper restarted right after one with open browser connections keeps the port.
    util::reuseButExclusive(a, ec);
    if (!ec) {
        a.bind(ep, ec);
    }
    if (!ec) {
        a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        a.close(ignored);
    }
    return a;
}

bool isLoopbackConn(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    return !ec && util::isLoopbackIP(ep.address());
}

}  // namespace

nlohmann::json statsToJson(const Stats& s) {
    return nlohmann::json{
        {"active", s.Active},         {"total", s.Total},
        {"failed", s.Failed},         {"bytesUp", s.BytesUp},
        {"bytesDown", s.BytesDown},   {"lastOk", s.LastOK},
        {"lastErrorAt", s.LastErrAt}, {"lastErrorCode", s.LastErrCode},
        {"lastError", s.LastErrMsg},  {"authDenied", s.AuthDenied},
    };
}

// ---- Proxy: the module's public face ----

std::unique_ptr<Proxy> Proxy::ListenProxy(asio::io_context& ioc, std::uint16_t preferredPort,
                                          std::shared_ptr<upstream::Dialer> dialer,
                                          boost::system::error_code& ec) {
    ec.clear();
    auto ln = listenLoopback(ioc, preferredPort, ec);
    if (ec) {
        ec.clear();
        ln = listenLoopback(ioc, 0, ec);
        if (ec) {
            return nullptr;
        }
    }
    return std::unique_ptr<Proxy>(
        new Proxy(std::make_unique<Core>(ioc, std::move(ln), std::move(dialer))));
}

Proxy::Proxy(std::unique_ptr<Core> c) : inner(std::move(c)) {}
Proxy::~Proxy() = default;

asio::awaitable<void> Proxy::Serve() { return inner->Serve(); }
void Proxy::Close() { inner->Close(); }

void Proxy::SetLocalKey(std::string user, std::string pass) {
    inner->authUser = std::move(user);
    inner->authPass = std::move(pass);
}

Proxy::Login Proxy::LocalLogin() const { return {inner->authUser, inner->authPass}; }

std::optional<upstream::Upstream> Proxy::Upstream() const { return inner->Upstream(); }
bool Proxy::SetUpstream(std::optional<upstream::Upstream> next) {
    return inner->SetUpstream(std::move(next));
}
localproxy::Stats Proxy::Stats() const { return inner->Stats(); }
std::uint16_t Proxy::Port() const { return inner->Port; }

// ---- Core ----

struct Core::Release {
    explicit Release(asio::io_context& ctx) : timer(ctx) {}
    asio::steady_timer timer;
    std::uint64_t closed = 0;
    bool armed = false;
    std::atomic<std::int64_t> done{0};
};

Core::Core(asio::io_context& ctx, tcp::acceptor listener, std::shared_ptr<upstream::Dialer> d)
    : ioc(ctx),
      dialer(std::move(d)),
      release(std::make_shared<Release>(ctx)),
      ln(std::move(listener)),
      shutdown(ctx.get_executor()) {
    boost::system::error_code ec;
    Port = ln.local_endpoint(ec).port();
}

asio::awaitable<void> Core::Serve() {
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

void Core::Close() {
    auto doClose = [this] {
        shutdown.raise();
        boost::system::error_code ignored;
        ln.cancel(ignored);
        ln.close(ignored);
        release->timer.cancel();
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
    track(conn, true);
    traffic->Active.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(statsMu);
        ++stats.Total;
    }
    struct Cleanup {
        Core& px;
        ConnPtr c;
        ~Cleanup() {
            px.traffic->Active.fetch_sub(1, std::memory_order_relaxed);
            px.track(c, false);
            c->close();
            px.noteClosed();
        }
    } cleanup{*this, conn};

    try {
        conn->setDeadline(Clock::now() + limits.handshake);
        beast::flat_buffer reader;
        auto [ec, n] = co_await conn->async_read_some(reader.prepare(readerSize), util::useTuple);
        if (ec || n == 0) {
            co_return;
        }
        reader.commit(n);
        auto first = static_cast<const unsigned char*>(reader.data().data())[0];
        // Results are named before use: GCC 12 mishandles temporaries in co_await expressions.
        std::optional<Tunnel> tunnel;
        if (first == 0x05) {
            auto t = co_await serveSocks(*this, conn, std::move(reader));
            tunnel = std::move(t);
        } else {
            auto t = co_await serveHTTP(*this, conn, std::move(reader));
            tunnel = std::move(t);
        }
        // The handshake's state is gone by now; only the two connections remain.
        if (tunnel) {
            co_await pipe(*this, std::move(*tunnel));
        }
    } catch (...) {
        util::logLine(recovered);
    }
}

void Core::track(const ConnPtr& c, bool add) {
    std::lock_guard lock(connsMu);
    if (add) {
        conns.emplace(c.get(), c);
    } else {
        conns.erase(c.get());
    }
}

// A connection's coroutine frame, buffers and parser come from the network thread's heap,
// which glibc keeps resident after they are freed: without this, a burst of thousands of
// tunnels leaves the helper 100 MiB larger for the rest of its life.
void Core::noteClosed() {
    auto& r = *release;
    ++r.closed;
    const bool idle = traffic->Active.load(std::memory_order_relaxed) == 0;
    if ((r.closed < limits.releaseAfter && !idle) || r.armed || shutdown.raised()) {
        return;
    }
    r.armed = true;
    r.timer.expires_after(limits.releaseDelay);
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

std::int64_t Core::memoryReleases() const { return release->done.load(std::memory_order_relaxed); }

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

std::optional<upstream::Upstream> Core::Upstream() const {
    std::shared_lock lock(mu);
    return up;
}

Settings Core::current() const {
    std::shared_lock lock(mu);
    return {up, generation};
}

bool Core::isCurrent(std::uint64_t gen) const {
    std::shared_lock lock(mu);
    return gen == generation;
}

bool Core::SetUpstream(std::optional<upstream::Upstream> next) {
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
    return true;
}

localproxy::Stats Core::Stats() const {
    localproxy::Stats s;
    {
        std::lock_guard lock(statsMu);
        s = stats;
    }
    s.Active = traffic->Active.load(std::memory_order_relaxed);
    s.BytesUp = traffic->BytesUp.load(std::memory_order_relaxed);
    s.BytesDown = traffic->BytesDown.load(std::memory_order_relaxed);
    return s;
}

bool Core::keyOK(std::string_view user, std::string_view pass) const {
    if (authUser.empty()) {
        return true;
    }
    bool userOK = util::constantTimeEqual(user, authUser);
    bool passOK = util::constantTimeEqual(pass, authPass);
    return userOK & passOK;
}

void Core::denied() {
    std::lock_guard lock(statsMu);
    ++stats.AuthDenied;
}

std::optional<std::string> FailureLog::admit(const upstream::UpstreamError& err,
                                             Clock::time_point now) {
    // Messages are fixed texts (a reply code or an HTTP status at most): never a host or login.
    std::string kind = std::string(upstream::codeText(err.Code)) + ": " + err.Msg;
    std::lock_guard lock(mu);
    auto it = seen.find(kind);
    if (it == seen.end()) {
        // The kinds are few, but a SOCKS5 reply or HTTP status makes each its own: stay bounded.
        if (seen.size() >= 64) {
            seen.clear();
        }
        seen.emplace(kind, Seen{now, 0});
        return "upstream failure: " + kind;
    }
    if (now - it->second.logged < window) {
        ++it->second.held;
        return std::nullopt;
    }
    auto held = std::exchange(it->second.held, 0);
    it->second.logged = now;
    if (held == 0) {
        return "upstream failure: " + kind;
    }
    return "upstream failure: " + kind + " (and " + std::to_string(held) +
           " more since the last such line)";
}

void Core::noteResult(const std::optional<upstream::UpstreamError>& err) {
    auto now = util::unixMillis();
    if (!err) {
        std::lock_guard lock(statsMu);
        stats.LastOK = now;
        return;
    }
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

asio::awaitable<Dialed> Core::dial(Clock::time_point deadline, std::string host,
                                   std::uint16_t port) {
    auto s = current();
    if (!s.up) {
        noteResult(upstream::errNoUpstream());
        co_return Dialed{nullptr, upstream::errNoUpstream(), s.generation};
    }
    auto r = co_await dialer->DialTCP(*s.up, deadline, std::move(host), port);
    if (!isCurrent(s.generation)) {
        // Neither the connection nor the result belongs to the settings now in force.
        if (r.conn) {
            r.conn->close();
        }
        co_return Dialed{nullptr, upstream::upstreamError(upstream::Failure::settingsChanged),
                         s.generation};
    }
    noteResult(r.err);
    co_return Dialed{std::move(r.conn), std::move(r.err), s.generation};
}

asio::awaitable<upstream::DialResult> Core::dialProxy(const upstream::Upstream& u,
                                                      Clock::time_point deadline) {
    return dialer->dialProxy(u, deadline);
}

}  // namespace vkch::localproxy
