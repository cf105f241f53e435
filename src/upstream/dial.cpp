#include "upstream/dial.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "net/host_port.hpp"
#include "net/keepalive.hpp"
#include "net/socks_wire.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/socks_client.hpp"
#include "upstream/tls.hpp"
#include "util/ip.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

namespace beast = boost::beast;
using net::tcp;
using net::TcpConn;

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
        co_await st->done.async_wait(util::useTuple);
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

bool isV4(const asio::ip::address& a) { return util::unmapped(a).is_v4(); }

std::vector<std::string> orderedTexts(const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) {
        if (isV4(a)) {
            out.push_back(util::unmapped(a).to_string());
        }
    }
    for (const auto& a : addrs) {
        if (!isV4(a)) {
            out.push_back(util::unmapped(a).to_string());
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
    auto [ec] = co_await conn->stream.async_connect(tcp::endpoint(ip, port), util::useTuple);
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

// What is known of an upstream address's way with pipelined handshakes.
enum class Pipelining { unknown, probing, proven, refused };

struct Dialer::Cache {
    std::mutex mu;
    std::unordered_map<std::string, DnsEntry> lookups;
    mutable std::mutex pipeMu;
    std::unordered_map<std::string, Pipelining> pipelining;
};

// Gives the probe back if its dial ends without settling (a failure on the way, or the
// task torn down), so that the next dial may probe again.
class Dialer::Probe {
public:
    Probe(Dialer& d, const Upstream& u) : dialer(d), key(u.addr()) {}
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        std::lock_guard lock(dialer.cache->pipeMu);
        auto it = dialer.cache->pipelining.find(key);
        if (it != dialer.cache->pipelining.end() && it->second == Pipelining::probing) {
            it->second = Pipelining::unknown;
        }
    }

private:
    Dialer& dialer;
    std::string key;
};

Dialer::Dialer(DialSettings s) : settings(std::move(s)), cache(std::make_unique<Cache>()) {
    if (!settings.resolver) {
        settings.resolver = systemResolver();
    }
}

Dialer::~Dialer() = default;

void Dialer::forgetProxyHost(const std::string& host) {
    std::lock_guard lock(cache->mu);
    cache->lookups.erase(host);
}

bool Dialer::canPipeline(const Upstream& u) const {
    {
        std::lock_guard lock(cache->pipeMu);
        auto it = cache->pipelining.find(u.addr());
        if (it != cache->pipelining.end() && it->second == Pipelining::refused) {
            return false;
        }
    }
    return util::getEnv("VKCH_NO_PIPELINE") != std::optional<std::string>("1");
}

void Dialer::noPipeline(const Upstream& u) {
    std::string key = u.addr();
    std::lock_guard lock(cache->pipeMu);
    cache->pipelining[std::move(key)] = Pipelining::refused;
}

bool Dialer::pipeliningProven(const Upstream& u) const {
    std::lock_guard lock(cache->pipeMu);
    auto it = cache->pipelining.find(u.addr());
    return it != cache->pipelining.end() && it->second == Pipelining::proven;
}

Dialer::Handshake Dialer::claimPipelining(const Upstream& u) {
    if (!canPipeline(u)) {
        return Handshake::stepByStep;
    }
    std::lock_guard lock(cache->pipeMu);
    auto& state = cache->pipelining[u.addr()];
    switch (state) {
        case Pipelining::proven:
            return Handshake::pipelined;
        case Pipelining::unknown:
            state = Pipelining::probing;
            return Handshake::probe;
        default:
            return Handshake::stepByStep;
    }
}

void Dialer::settlePipelining(const Upstream& u, bool answered, bool failedPipelining) {
    std::lock_guard lock(cache->pipeMu);
    auto& state = cache->pipelining[u.addr()];
    if (failedPipelining) {
        state = Pipelining::refused;
    } else if (answered && state != Pipelining::refused) {
        state = Pipelining::proven;
    }
}

asio::awaitable<ResolveResult> Dialer::resolveProxyHost(Clock::time_point deadline,
                                                        std::string host) {
    if (net::isIPLiteral(host)) {
        co_return ResolveResult{{host}, {}};
    }
    const DialSettings& s = settings;
    std::optional<DnsEntry> cached;
    {
        std::lock_guard lock(cache->mu);
        if (auto it = cache->lookups.find(host); it != cache->lookups.end()) {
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
        std::lock_guard lock(cache->mu);
        cache->lookups[host] = DnsEntry{ips, Clock::now()};
    }
    co_return ResolveResult{std::move(ips), {}};
}

asio::awaitable<Result<ConnPtr>> Dialer::dialProxy(const Upstream& u, Clock::time_point deadline) {
    const DialSettings& s = settings;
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

    if (!conn && !resolved.ec && !net::isIPLiteral(u.Host)) {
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
        co_return upstreamError(isTimeout(last) ? Failure::proxyTimeout
                                                : Failure::proxyUnreachable);
    }

    error_code ignored;
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    net::setKeepAlive(conn->stream.socket(), s.keepAlive);

    if (u.Type == "https") {
        auto tls = co_await tlsClientHandshake(std::move(conn), u.Host, attemptLimit(deadline, s));
        co_return tls;
    }
    co_return ConnPtr(std::move(conn));
}

asio::awaitable<Result<ConnPtr>> Dialer::DialTCP(const Upstream& u, Clock::time_point deadline,
                                                 std::string host, std::uint16_t port) {
    auto dialed = co_await dialProxy(u, deadline);
    if (!dialed) {
        co_return dialed;
    }
    ConnPtr conn = std::move(*dialed);
    const auto handshakeDeadline = Clock::now() + settings.handshakeTimeout;
    conn->setDeadline(handshakeDeadline);

    ConnPtr tunnel;
    std::optional<UpstreamError> err;
    if (u.Type == "socks5") {
        const auto handshake = claimPipelining(u);
        bool stepByStep = handshake == Handshake::stepByStep;
        if (!stepByStep) {
            Probe probe(*this, u);
            // Only a probe must learn fast; an upstream that proved itself may take its time
            // (a slow destination delays the last reply, not a dropped request).
            PipelinePatience patience{handshakeDeadline, settings.pipelineRoundTrips,
                                      settings.pipelineFloor};
            if (handshake == Handshake::pipelined) {
                patience.floor = settings.handshakeTimeout;
            }
            auto piped = co_await socksPipelined(*conn, u, host, port, patience);
            err = std::move(piped.err);
            settlePipelining(u, piped.answered, piped.pipelineFailure.has_value());
            if (piped.pipelineFailure) {
                // The upstream misread the pipelined bytes: it is remembered, and asked again
                // step by step on a new connection.
                conn->close();
                conn.reset();
                auto again = co_await dialProxy(u, deadline);
                if (!again) {
                    co_return again;
                }
                conn = std::move(*again);
                conn->setDeadline(Clock::now() + settings.handshakeTimeout);
                stepByStep = true;
            }
        }
        if (stepByStep) {
            auto r = co_await socksRequest(*conn, u, net::socks::cmdConnect, host, port);
            if (!r) {
                err = r.error();
            }
        }
        if (!err) {
            tunnel = conn;
        }
    } else {
        auto r = co_await httpConnect(conn, u, host, port);
        if (r) {
            tunnel = std::move(*r);
        } else {
            err = r.error();
        }
    }

    if (err) {
        conn->close();
        co_return std::move(*err);
    }
    conn->clearDeadline();
    co_return tunnel;
}

}  // namespace vkch::upstream
