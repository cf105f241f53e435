#include "upstream/dial.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "upstream/connect_client.hpp"
#include "upstream/keepalive.hpp"
#include "upstream/socks_client.hpp"
#include "upstream/tls.hpp"

namespace vkch::upstream {
namespace {

UpstreamError errTimeout() { return {"timeout", "upstream proxy did not answer"}; }
UpstreamError errUnreachable() { return {"unreachable", "cannot reach upstream proxy"}; }
UpstreamError errTls() { return {"protocol", "TLS handshake with upstream proxy failed"}; }

bool isTimeout(const error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// The lookup runs on a thread of its own inside Asio and cannot be interrupted, so the
// caller stops waiting at the deadline and the late answer lands in state nobody reads.
class SystemResolver final : public Resolver {
public:
    asio::awaitable<LookupResult> lookup(std::string host, Clock::time_point deadline) override {
        struct State {
            explicit State(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
            tcp::resolver resolver;
            asio::steady_timer done;
            LookupResult result;
            bool finished = false;
        };
        if (Clock::now() >= deadline) {
            // A lookup that finishes at once could otherwise win against an expired deadline.
            co_return LookupResult{{}, asio::error::timed_out};
        }
        auto ex = co_await asio::this_coro::executor;
        auto st = std::make_shared<State>(ex);
        st->done.expires_at(deadline);
        st->resolver.async_resolve(host, "", tcp::resolver::flags{},
                                   [st](error_code ec, const tcp::resolver::results_type& rs) {
                                       if (st->finished) {
                                           return;
                                       }
                                       st->finished = true;
                                       st->result.ec = ec;
                                       for (const auto& e : rs) {
                                           st->result.addrs.push_back(e.endpoint().address());
                                       }
                                       st->done.cancel();
                                   });
        co_await st->done.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!st->finished) {
            st->finished = true;
            st->resolver.cancel();
            co_return LookupResult{{}, asio::error::timed_out};
        }
        co_return std::move(st->result);
    }
};

struct DnsEntry {
    std::vector<std::string> ips;
    Clock::time_point at;
};

std::mutex settingsMu;
DialSettings& settingsStore() {
    static DialSettings s;
    return s;
}

std::mutex cacheMu;
std::unordered_map<std::string, DnsEntry>& cache() {
    static std::unordered_map<std::string, DnsEntry> m;
    return m;
}

std::string ipText(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
}

bool isV4(const asio::ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

std::vector<std::string> orderedTexts(const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) {
        if (isV4(a)) {
            out.push_back(ipText(a));
        }
    }
    for (const auto& a : addrs) {
        if (!isV4(a)) {
            out.push_back(ipText(a));
        }
    }
    return out;
}

struct Attempt {
    std::shared_ptr<TcpConn> conn;
    error_code ec;
};

asio::awaitable<Attempt> connectTo(const asio::ip::address& ip, std::uint16_t port,
                                   Clock::time_point limit) {
    if (Clock::now() >= limit) {
        co_return Attempt{nullptr, asio::error::timed_out};
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<TcpConn>(tcp::socket(ex));
    conn->stream.expires_at(limit);
    auto [ec] = co_await conn->stream.async_connect(tcp::endpoint(ip, port),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
        conn->close();
        co_return Attempt{nullptr, ec};
    }
    conn->stream.expires_never();
    co_return Attempt{std::move(conn), {}};
}

Clock::time_point attemptLimit(Clock::time_point deadline, const DialSettings& s) {
    return std::min(deadline, Clock::now() + s.dialTimeout);
}

}  // namespace

std::shared_ptr<Resolver> systemResolver() {
    static auto r = std::make_shared<SystemResolver>();
    return r;
}

void setDialSettings(DialSettings s) {
    std::lock_guard lock(settingsMu);
    settingsStore() = std::move(s);
}

DialSettings dialSettings() {
    std::lock_guard lock(settingsMu);
    DialSettings s = settingsStore();
    if (!s.resolver) {
        s.resolver = systemResolver();
    }
    return s;
}

void forgetProxyHost(const std::string& host) {
    std::lock_guard lock(cacheMu);
    cache().erase(host);
}

asio::awaitable<ResolveResult> resolveProxyHost(Clock::time_point deadline, std::string host) {
    if (isIPLiteral(host)) {
        co_return ResolveResult{{host}, {}};
    }
    auto s = dialSettings();
    std::optional<DnsEntry> cached;
    {
        std::lock_guard lock(cacheMu);
        if (auto it = cache().find(host); it != cache().end()) {
            cached = it->second;
        }
    }
    if (cached && Clock::now() - cached->at < s.cacheFreshness) {
        co_return ResolveResult{std::move(cached->ips), {}};
    }
    auto looked = co_await s.resolver->lookup(host, deadline);
    if (looked.ec || looked.addrs.empty()) {
        if (cached) {
            // Keep the old time so that the next call tries a lookup again.
            co_return ResolveResult{std::move(cached->ips), {}};
        }
        co_return ResolveResult{{}, looked.ec};
    }
    auto ips = orderedTexts(looked.addrs);
    {
        std::lock_guard lock(cacheMu);
        cache()[host] = DnsEntry{ips, Clock::now()};
    }
    co_return ResolveResult{std::move(ips), {}};
}

asio::awaitable<DialResult> dialProxy(const Upstream& u, Clock::time_point deadline) {
    auto s = dialSettings();
    auto port = static_cast<std::uint16_t>(u.Port);
    auto resolved = co_await resolveProxyHost(deadline, u.Host);

    std::shared_ptr<TcpConn> conn;
    error_code last = resolved.ec ? resolved.ec : asio::error::host_not_found;
    for (const auto& text : resolved.ips) {
        error_code pec;
        auto ip = asio::ip::make_address(text, pec);
        if (pec) {
            last = pec;
            continue;
        }
        auto a = co_await connectTo(ip, port, attemptLimit(deadline, s));
        if (a.conn) {
            conn = std::move(a.conn);
            break;
        }
        last = a.ec;
    }

    if (!conn && !resolved.ec && !isIPLiteral(u.Host)) {
        // Every cached address failed: the host may have moved, so drop the entry and let
        // one dial by name settle it.
        forgetProxyHost(u.Host);
        auto limit = attemptLimit(deadline, s);
        auto looked = co_await s.resolver->lookup(u.Host, limit);
        last = looked.ec ? looked.ec : asio::error::host_not_found;
        for (const auto& ip : looked.addrs) {
            auto a = co_await connectTo(ip, port, limit);
            if (a.conn) {
                conn = std::move(a.conn);
                break;
            }
            last = a.ec;
        }
    }

    if (!conn) {
        co_return DialResult{nullptr, isTimeout(last) ? errTimeout() : errUnreachable()};
    }

    error_code ignored;
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    setKeepAlive(conn->stream.socket(), s.keepAlive);

    if (u.Type == "https") {
        auto tls = co_await tlsClientHandshake(std::move(conn), u.Host, attemptLimit(deadline, s));
        if (!tls) {
            co_return DialResult{nullptr, errTls()};
        }
        co_return DialResult{std::move(tls), std::nullopt};
    }
    co_return DialResult{std::move(conn), std::nullopt};
}

asio::awaitable<DialResult> DialTCP(const Upstream& u, Clock::time_point deadline, std::string host,
                                    std::uint16_t port) {
    auto s = dialSettings();
    auto dialed = co_await dialProxy(u, deadline);
    if (dialed.err) {
        co_return dialed;
    }
    ConnPtr conn = std::move(dialed.conn);
    conn->setDeadline(Clock::now() + s.handshakeTimeout);

    ConnPtr tunnel;
    std::optional<UpstreamError> err;
    if (u.Type == "socks5") {
        bool stepByStep = true;
        if (canPipeline(u)) {
            stepByStep = false;
            err = co_await socksPipelined(*conn, u, host, port);
            if (err && err->Code == "pipeline") {
                noPipeline(u);
                conn->close();
                conn.reset();
                auto again = co_await dialProxy(u, deadline);
                if (again.err) {
                    co_return again;
                }
                conn = std::move(again.conn);
                conn->setDeadline(Clock::now() + s.handshakeTimeout);
                stepByStep = true;
            }
        }
        if (stepByStep) {
            auto r = co_await socksRequest(*conn, u, 1, host, port);
            err = std::move(r.err);
        }
        if (!err) {
            tunnel = conn;
        }
    } else {
        auto r = co_await httpConnect(conn, u, host, port);
        err = std::move(r.err);
        tunnel = std::move(r.conn);
    }

    if (err) {
        conn->close();
        co_return DialResult{nullptr, std::move(err)};
    }
    conn->clearDeadline();
    co_return DialResult{std::move(tunnel), std::nullopt};
}

}  // namespace vkch::upstream
