#include "localproxy/proxy.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/log.hpp"
#include "util/secret.hpp"
#include "util/sys.hpp"

namespace vkch::localproxy {
namespace {

constexpr auto acceptRetry = std::chrono::milliseconds(50);
constexpr std::size_t readerSize = 4096;

tcp::acceptor listenLoopback(asio::io_context& ioc, std::uint16_t port,
                             boost::system::error_code& ec) {
    tcp::acceptor a(ioc);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    a.open(ep.protocol(), ec);
    if (ec) {
        return a;
    }
    // No SO_REUSEADDR: on Windows it would let two processes share the fixed port.
    a.bind(ep, ec);
    if (!ec) {
        a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        a.close(ignored);
    }
    return a;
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

std::unique_ptr<Proxy> Proxy::ListenProxy(asio::io_context& ioc, std::uint16_t preferredPort,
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
    return std::unique_ptr<Proxy>(new Proxy(ioc, std::move(ln)));
}

Proxy::Proxy(asio::io_context& ctx, tcp::acceptor listener)
    : ioc(ctx), ln(std::move(listener)), shutdown(ctx.get_executor()) {
    boost::system::error_code ec;
    Port = ln.local_endpoint(ec).port();
}

Proxy::~Proxy() = default;

void Proxy::SetLocalKey(std::string user, std::string pass) {
    authUser = std::move(user);
    authPass = std::move(pass);
}

asio::awaitable<void> Proxy::Serve() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, sock] = co_await ln.async_accept(tok);
        if (ec) {
            if (shutdown.raised()) {
                co_return;
            }
            asio::steady_timer t(ioc, acceptRetry);
            co_await t.async_wait(tok);
            if (shutdown.raised()) {
                co_return;
            }
            continue;
        }
        asio::co_spawn(ioc, handle(std::move(sock)), [](std::exception_ptr e) {
            // handle has its own guard; anything here escaped the guard itself.
            if (e) {
                util::logLine("proxy: recovered from internal error");
            }
        });
    }
}

void Proxy::Close() {
    auto doClose = [this] {
        shutdown.raise();
        boost::system::error_code ignored;
        ln.cancel(ignored);
        ln.close(ignored);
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

bool Proxy::isLoopbackConn(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) {
        return false;
    }
    auto a = ep.address();
    if (a.is_v4()) {
        return a.to_v4().is_loopback();
    }
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
}

asio::awaitable<void> Proxy::handle(tcp::socket sock) {
    if (!isLoopbackConn(sock)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return;
    }
    auto client = std::make_shared<upstream::TcpConn>(std::move(sock));
    ConnPtr conn = client;
    track(conn, true);
    Active.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(statsMu);
        ++stats.Total;
    }
    struct Cleanup {
        Proxy& px;
        ConnPtr c;
        ~Cleanup() {
            px.Active.fetch_sub(1, std::memory_order_relaxed);
            px.track(c, false);
            c->close();
        }
    } cleanup{*this, conn};

    try {
        conn->setDeadline(Clock::now() + limits.handshake);
        beast::flat_buffer reader;
        auto [ec, n] = co_await conn->async_read_some(reader.prepare(readerSize),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            co_return;
        }
        reader.commit(n);
        auto first = static_cast<const unsigned char*>(reader.data().data())[0];
        // Results are named before use: GCC 12 mishandles temporaries in co_await expressions.
        std::optional<Tunnel> tunnel;
        if (first == 0x05) {
            auto t = co_await serveSocks(conn, std::move(reader));
            tunnel = std::move(t);
        } else {
            auto t = co_await serveHTTP(conn, std::move(reader));
            tunnel = std::move(t);
        }
        // The handshake's state is gone by now; only the two connections remain.
        if (tunnel) {
            co_await pipe(std::move(tunnel->client), std::move(tunnel->upstreamSide));
        }
    } catch (...) {
        util::logLine("proxy: recovered from internal error");
    }
}

void Proxy::track(const ConnPtr& c, bool add) {
    std::lock_guard lock(connsMu);
    if (add) {
        conns.emplace(c.get(), c);
    } else {
        conns.erase(c.get());
    }
}

void Proxy::closeAll() {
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

std::optional<upstream::Upstream> Proxy::Upstream() const {
    std::shared_lock lock(mu);
    return up;
}

bool Proxy::SetUpstream(std::optional<upstream::Upstream> next) {
    std::unique_lock lock(mu);
    if (upstream::Equal(up, next)) {
        return false;
    }
    up = std::move(next);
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

localproxy::Stats Proxy::Stats() const {
    localproxy::Stats s;
    {
        std::lock_guard lock(statsMu);
        s = stats;
    }
    s.Active = Active.load(std::memory_order_relaxed);
    s.BytesUp = BytesUp.load(std::memory_order_relaxed);
    s.BytesDown = BytesDown.load(std::memory_order_relaxed);
    return s;
}

bool Proxy::keyOK(std::string_view user, std::string_view pass) const {
    if (authUser.empty()) {
        return true;
    }
    bool userOK = util::constantTimeEqual(user, authUser);
    bool passOK = util::constantTimeEqual(pass, authPass);
    return userOK & passOK;
}

void Proxy::denied() {
    std::lock_guard lock(statsMu);
    ++stats.AuthDenied;
}

void Proxy::noteResult(const std::optional<upstream::DialError>& err) {
    std::lock_guard lock(statsMu);
    auto now = util::unixMillis();
    if (!err) {
        stats.LastOK = now;
        return;
    }
    ++stats.Failed;
    std::string code = "unknown";
    std::string msg = "connection failed";
    if (const auto* ue = upstream::findUpstreamError(*err)) {
        code = ue->Code;
        msg = ue->Msg;
    }
    if (code == "target") {
        return;
    }
    stats.LastErrAt = now;
    stats.LastErrCode = std::move(code);
    stats.LastErrMsg = std::move(msg);
}

asio::awaitable<upstream::DialResult> Proxy::dial(Clock::time_point deadline, std::string host,
                                                  std::uint16_t port) {
    auto u = Upstream();
    if (!u) {
        noteResult(upstream::DialError{upstream::errNoUpstream()});
        co_return upstream::DialResult{nullptr, upstream::errNoUpstream()};
    }
    upstream::DialResult r;
    if (testHooks.dialTCP) {
        r = co_await testHooks.dialTCP(*u, deadline, std::move(host), port);
    } else {
        r = co_await upstream::DialTCP(*u, deadline, std::move(host), port);
    }
    if (r.err) {
        noteResult(upstream::DialError{*r.err});
    } else {
        noteResult(std::nullopt);
    }
    co_return r;
}

}  // namespace vkch::localproxy
