/*
 * Opens a TCP connection to the upstream proxy, trying its addresses one after another, and wraps
 * it in TLS for an https upstream. Addresses come from the cache first and from a direct lookup
 * second; connectTo tries one address, and the first success ends the search. The variable last
 * carries the latest failure through both rounds and decides which error the caller sees.
 */
#include "upstream/proxy_conn.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "net/host_port.hpp"
#include "net/keepalive.hpp"
#include "upstream/tls.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

namespace beast = boost::beast;
using net::tcp;
using net::TcpConn;

bool isTimeout(const error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Call this anew for each step, so that a slow address uses up only its own share. With
// dialTimeout at 4 s, a deadline 10 s away gives 4 s, and one 3 s away gives 3 s.
Clock::time_point attemptLimit(Clock::time_point deadline, const DialSettings& s) {
    return std::min(deadline, Clock::now() + s.dialTimeout);
}

struct Attempt {
    std::shared_ptr<TcpConn> conn;
    error_code ec;
};

asio::awaitable<Attempt> connectTo(const asio::ip::address& ip, std::uint16_t port,
                                   Clock::time_point limit) {
    // An expired limit starts no connect at all and counts as a timeout.
    if (Clock::now() >= limit) {
        co_return Attempt{nullptr, asio::error::timed_out};
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<TcpConn>(tcp::socket(ex));
    conn->setDeadline(limit);
    auto [ec] = co_await conn->async_connect(tcp::endpoint(ip, port), util::useTuple);
    if (ec) {
        conn->close();
        co_return Attempt{nullptr, ec};
    }
    // The limit was meant for the connect alone; left in place, it would still apply to the
    // connection's later use.
    conn->clearDeadline();
    co_return Attempt{std::move(conn), {}};
}

}  // namespace

asio::awaitable<Result<ConnPtr>> openProxy(ResolveCache& cache, const DialSettings& s,
                                           const Upstream& u, Clock::time_point deadline,
                                           Alpn offer) {
    const auto port = static_cast<std::uint16_t>(u.Port);
    std::shared_ptr<TcpConn> conn;
    error_code last;
    // The cached addresses first; when every one failed, the host may have moved: its entry
    // goes, and one lookup by name settles it.
    for (bool fresh : {false, true}) {
        std::vector<asio::ip::address> addrs;
        if (!fresh) {
            auto resolved = co_await cache.resolve(*s.resolver, s.cacheFreshness, deadline, u.Host);
            // Set even without an error, so that an empty address list ends as proxyUnreachable.
            last = resolved.ec ? resolved.ec : asio::error::host_not_found;
            for (const auto& text : resolved.ips) {
                error_code pec;
                auto ip = asio::ip::make_address(text, pec);
                if (pec) {
                    last = pec;
                } else {
                    addrs.push_back(ip);
                }
            }
            if (resolved.ec && addrs.empty()) {
                break;
            }
        } else {
            // A literal has no name to look up again, and its one address has just failed.
            if (net::isIPLiteral(u.Host)) {
                break;
            }
            // The direct lookup's answer is not stored, so after this the next resolve of the host
            // asks again instead of returning the failed addresses.
            cache.forget(u.Host);
            auto looked = co_await s.resolver->lookup(u.Host, attemptLimit(deadline, s));
            last = looked.ec ? looked.ec : asio::error::host_not_found;
            addrs = std::move(looked.addrs);
        }
        for (const auto& ip : addrs) {
            auto a = co_await connectTo(ip, port, attemptLimit(deadline, s));
            if (a.conn) {
                conn = std::move(a.conn);
                break;
            }
            last = a.ec;
        }
        if (conn) {
            break;
        }
    }
    // Only the last failure counts: a timeout on one address followed by a refusal on the next
    // gives proxyUnreachable.
    if (!conn) {
        co_return upstreamError(isTimeout(last) ? Failure::proxyTimeout
                                                : Failure::proxyUnreachable);
    }

    error_code ignored;
    conn->socket().set_option(tcp::no_delay(true), ignored);
    net::setKeepAlive(conn->socket(), s.keepAlive);

    if (u.Kind == ProxyKind::https) {
        auto tls =
            co_await tlsClientHandshake(std::move(conn), u.Host, attemptLimit(deadline, s), offer);
        co_return tls;
    }
    co_return ConnPtr(std::move(conn));
}

}  // namespace vkch::upstream
