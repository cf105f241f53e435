#include "upstream/dial.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "net/host_port.hpp"
#include "net/keepalive.hpp"
#include "net/socks_wire.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/dialer_state.hpp"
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
    conn->setDeadline(limit);
    auto [ec] = co_await conn->async_connect(tcp::endpoint(ip, port), util::useTuple);
    if (ec) {
        conn->close();
        co_return Attempt{nullptr, ec};
    }
    conn->clearDeadline();
    co_return Attempt{std::move(conn), {}};
}

Clock::time_point attemptLimit(Clock::time_point deadline, const DialSettings& s) {
    return std::min(deadline, Clock::now() + s.dialTimeout);
}

bool canPipelineIn(const DialerState& st, const Upstream& u) {
    {
        std::lock_guard lock(st.pipeMu);
        auto it = st.pipelining.find(u.addr());
        if (it != st.pipelining.end() && it->second == Pipelining::refused) {
            return false;
        }
    }
    return util::getEnv("VKCH_NO_PIPELINE") != std::optional<std::string>("1");
}

bool provenIn(const DialerState& st, const Upstream& u) {
    std::lock_guard lock(st.pipeMu);
    auto it = st.pipelining.find(u.addr());
    return it != st.pipelining.end() && it->second == Pipelining::proven;
}

void forgetIn(DialerState& st, const std::string& host) {
    std::lock_guard lock(st.mu);
    st.lookups.erase(host);
}

asio::awaitable<ResolveResult> resolveIn(DialerState& st, const DialSettings& s,
                                         Clock::time_point deadline, std::string host) {
    if (net::isIPLiteral(host)) {
        co_return ResolveResult{{host}, {}};
    }
    std::optional<DnsEntry> cached;
    {
        std::lock_guard lock(st.mu);
        if (auto it = st.lookups.find(host); it != st.lookups.end()) {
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
        std::lock_guard lock(st.mu);
        st.lookups[host] = DnsEntry{ips, Clock::now()};
    }
    co_return ResolveResult{std::move(ips), {}};
}

// The connection to the upstream proxy itself, for dials and warm-ups alike.
asio::awaitable<Result<ConnPtr>> openProxy(DialerState& st, const DialSettings& s,
                                           const Upstream& u, Clock::time_point deadline) {
    auto port = static_cast<std::uint16_t>(u.Port);
    auto resolved = co_await resolveIn(st, s, deadline, u.Host);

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
        forgetIn(st, u.Host);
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
    conn->socket().set_option(tcp::no_delay(true), ignored);
    net::setKeepAlive(conn->socket(), s.keepAlive);

    if (u.Type == "https") {
        auto tls = co_await tlsClientHandshake(std::move(conn), u.Host, attemptLimit(deadline, s));
        co_return tls;
    }
    co_return ConnPtr(std::move(conn));
}

// ---- spares ----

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
    bool requestOnly = true;
    auto dialed = co_await openProxy(*st, s, u, began + s.handshakeTimeout);
    if (dialed) {
        conn = std::move(*dialed);
        // An upstream that took a pipelined handshake gets the whole of it with the
        // tunnel's request; any other is greeted and logged in ahead, step by step.
        if (u.Type == "socks5" && canPipelineIn(*st, u) && provenIn(*st, u)) {
            requestOnly = false;
        } else if (u.Type == "socks5") {
            conn->setDeadline(Clock::now() + s.handshakeTimeout);
            auto err = co_await socksGreet(*conn, u);
            if (err) {
                conn->close();
                conn.reset();
            } else {
                conn->clearDeadline();
            }
        }
    }
    SparePtr spare;
    if (conn) {
        spare = std::make_shared<Spare>(conn, Clock::now(), requestOnly);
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

// A tunnel's request on a spare. answered: the upstream replied at all before the
// handshake limit; when it did not, the far side dropped the connection just as it was
// taken, and the tunnel is dialled anew.
struct SpareTunnel {
    Result<ConnPtr> result;
    bool answered = true;
};

// The failures of a request that got no answer at all: the connection ended first.
bool unanswered(const UpstreamError& err) {
    return err == upstreamError(Failure::upstreamClosed) ||
           err == upstreamError(Failure::closedAfterRequest) ||
           err == upstreamError(Failure::notHttpProxy) ||
           err == upstreamError(Failure::notSocksNoGreeting);
}

asio::awaitable<SpareTunnel> askOnSpare(ConnPtr conn, const Upstream& u, std::string host,
                                        std::uint16_t port, Clock::duration handshakeTimeout) {
    const auto handshakeDeadline = Clock::now() + handshakeTimeout;
    conn->setDeadline(handshakeDeadline);
    std::optional<UpstreamError> err;
    ConnPtr tunnel;
    if (u.Type == "socks5") {
        auto r = co_await socksAsk(*conn, net::socks::cmdConnect, std::move(host), port);
        if (r) {
            tunnel = conn;
        } else {
            err = r.error();
        }
    } else {
        auto r = co_await httpConnect(conn, u, std::move(host), port);
        if (r) {
            tunnel = std::move(*r);
        } else {
            err = r.error();
        }
    }
    if (!err) {
        conn->clearDeadline();
        co_return util::made<SpareTunnel>(std::move(tunnel), true);
    }
    conn->close();
    co_return util::made<SpareTunnel>(std::move(*err),
                                      !unanswered(*err) || Clock::now() >= handshakeDeadline);
}

}  // namespace

std::shared_ptr<Resolver> systemResolver() {
    static auto r = std::make_shared<SystemResolver>();
    return r;
}

// Gives the probe back if its dial ends without settling (a failure on the way, or the
// task torn down), so that the next dial may probe again.
class Dialer::Probe {
public:
    Probe(Dialer& d, const Upstream& u) : dialer(d), key(u.addr()) {}
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        std::lock_guard lock(dialer.state->pipeMu);
        auto it = dialer.state->pipelining.find(key);
        if (it != dialer.state->pipelining.end() && it->second == Pipelining::probing) {
            it->second = Pipelining::unknown;
        }
    }

private:
    Dialer& dialer;
    std::string key;
};

Dialer::Dialer(DialSettings s) : settings(std::move(s)), state(std::make_shared<DialerState>()) {
    if (!settings.resolver) {
        settings.resolver = systemResolver();
    }
}

Dialer::~Dialer() = default;

void Dialer::forgetProxyHost(const std::string& host) { forgetIn(*state, host); }

bool Dialer::canPipeline(const Upstream& u) const { return canPipelineIn(*state, u); }

void Dialer::noPipeline(const Upstream& u) {
    std::string key = u.addr();
    std::lock_guard lock(state->pipeMu);
    state->pipelining[std::move(key)] = Pipelining::refused;
}

bool Dialer::pipeliningProven(const Upstream& u) const { return provenIn(*state, u); }

Dialer::Handshake Dialer::claimPipelining(const Upstream& u) {
    if (!canPipeline(u)) {
        return Handshake::stepByStep;
    }
    std::lock_guard lock(state->pipeMu);
    auto& st = state->pipelining[u.addr()];
    switch (st) {
        case Pipelining::proven:
            return Handshake::pipelined;
        case Pipelining::unknown:
            st = Pipelining::probing;
            return Handshake::probe;
        default:
            return Handshake::stepByStep;
    }
}

void Dialer::settlePipelining(const Upstream& u, bool answered, bool failedPipelining) {
    std::lock_guard lock(state->pipeMu);
    auto& st = state->pipelining[u.addr()];
    if (failedPipelining) {
        st = Pipelining::refused;
    } else if (answered && st != Pipelining::refused) {
        st = Pipelining::proven;
    }
}

asio::awaitable<ResolveResult> Dialer::resolveProxyHost(Clock::time_point deadline,
                                                        std::string host) {
    return resolveIn(*state, settings, deadline, std::move(host));
}

asio::awaitable<Result<ConnPtr>> Dialer::dialProxy(const Upstream& u, Clock::time_point deadline) {
    return openProxy(*state, settings, u, deadline);
}

TakenSpare Dialer::takeSpare(const Upstream& u, const asio::any_io_executor& ex) {
    const auto& lim = settings.spares;
    std::vector<SparePtr> gone;
    TakenSpare got;
    int due = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state->spareMu);
        if (!state->spareEx) {
            state->spareEx = ex;
        } else if (*state->spareEx != ex) {
            return {};
        }
        state->warmWith = settings;
        const auto now = Clock::now();
        state->spares.arrival(u, now, gone);
        got = state->spares.take(now, lim, gone);
        due = state->spares.warmUpsDue(now, lim);
        generation = state->spares.generation();
    }
    closeSpares(gone);
    startWarmUps(state, ex, due, settings, u, generation);
    return got;
}

void Dialer::dropSpares() {
    std::vector<SparePtr> gone;
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(state->spareMu);
        state->spares.dropAll(gone);
        ex = state->spareEx;
    }
    if (!gone.empty() && ex) {
        // Sockets belong to the network thread, and the caller may be on another.
        asio::dispatch(*ex, [gone = std::move(gone)] { closeSpares(gone); });
    }
}

struct Dialer::Handshaken {
    Result<ConnPtr> result;
    bool answered = true;
};

asio::awaitable<Result<ConnPtr>> Dialer::DialTCP(const Upstream& u, Clock::time_point deadline,
                                                 std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    if (auto spare = takeSpare(u, ex); spare.conn) {
        SpareTunnel asked;
        if (spare.requestOnly) {
            asked = co_await askOnSpare(std::move(spare.conn), u, host, port,
                                        settings.handshakeTimeout);
        } else {
            auto shaken = co_await handshake(std::move(spare.conn), u, deadline, host, port, true);
            asked = util::made<SpareTunnel>(std::move(shaken.result), shaken.answered);
        }
        {
            std::lock_guard lock(state->spareMu);
            state->spares.spareAnswered(asked.answered, Clock::now(), settings.spares);
        }
        if (asked.answered) {
            co_return std::move(asked.result);
        }
    }

    auto dialed = co_await dialProxy(u, deadline);
    if (!dialed) {
        co_return dialed;
    }
    auto shaken = co_await handshake(std::move(*dialed), u, deadline, host, port, false);
    if (shaken.result) {
        std::lock_guard lock(state->spareMu);
        state->spares.dialSucceeded();
    }
    co_return std::move(shaken.result);
}

asio::awaitable<Dialer::Handshaken> Dialer::handshake(ConnPtr conn, const Upstream& u,
                                                      Clock::time_point deadline,
                                                      const std::string& host, std::uint16_t port,
                                                      bool spare) {
    const auto handshakeDeadline = Clock::now() + settings.handshakeTimeout;
    conn->setDeadline(handshakeDeadline);

    ConnPtr tunnel;
    std::optional<UpstreamError> err;
    if (u.Type == "socks5") {
        const auto way = claimPipelining(u);
        bool stepByStep = way == Handshake::stepByStep;
        if (!stepByStep) {
            Probe probe(*this, u);
            // Only a probe must learn fast; an upstream that proved itself may take its time
            // (a slow destination delays the last reply, not a dropped request).
            PipelinePatience patience{handshakeDeadline, settings.pipelineRoundTrips,
                                      settings.pipelineFloor};
            if (way == Handshake::pipelined) {
                patience.floor = settings.handshakeTimeout;
            }
            auto piped = co_await socksPipelined(*conn, u, host, port, patience);
            if (spare && piped.pipelineFailure == "no greeting reply" &&
                Clock::now() < handshakeDeadline) {
                // The spare was dropped by the far side just as it was taken.
                conn->close();
                co_return util::made<Handshaken>(upstreamError(Failure::upstreamClosed), false);
            }
            err = std::move(piped.err);
            settlePipelining(u, piped.answered, piped.pipelineFailure.has_value());
            if (piped.pipelineFailure) {
                // The upstream misread the pipelined bytes: it is remembered, and asked again
                // step by step on a new connection.
                conn->close();
                conn.reset();
                auto again = co_await dialProxy(u, deadline);
                if (!again) {
                    co_return util::made<Handshaken>(std::move(again).error());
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
        const bool answered = !spare || !unanswered(*err) || Clock::now() >= handshakeDeadline;
        co_return util::made<Handshaken>(std::move(*err), answered);
    }
    conn->clearDeadline();
    co_return util::made<Handshaken>(std::move(tunnel));
}

}  // namespace vkch::upstream
