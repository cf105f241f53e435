#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>

#include "upstream/dial.hpp"
#include "upstream/spares.hpp"
#include "upstream/testing.hpp"
#include "util/task.hpp"

#include "bytes.hpp"
#include "printers.hpp"
#include "run_task.hpp"
#include "script.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using net::tcp;
using testing::bytes;
using testing::ScriptPeer;
using testing::Step;

const std::string login = bytes({1, 1, 'u', 1, 'p'});
const std::string request = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x01, 0xBB});
const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
// A pipelined SOCKS5 handshake for the tunnels below (login u:p, example.com:443), and
// its answers.
const std::string pipelined = bytes({5, 1, 2}) + login + request;
const std::string pipelinedReplies = bytes({5, 2, 1, 0}) + okReply;

// An upstream on loopback that records each connection's bytes: every HTTP CONNECT is
// answered 200, every pipelined SOCKS5 handshake in full, then "ping" with "pong". A
// connection that has sent nothing yet is a spare waiting for its tunnel; the test can make
// those go bad on command.
class ConnectPeer {
public:
    explicit ConnectPeer(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          st(std::make_shared<State>()) {
        asio::co_spawn(io, acceptLoop(&acceptor, st), [](std::exception_ptr) {});
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    std::size_t accepted() const { return st->conns.size(); }
    std::string received(std::size_t i) const { return st->conns.at(i)->got; }
    /// The client closed connection i.
    bool ended(std::size_t i) const { return st->conns.at(i)->ended; }
    /// The connections that have sent nothing yet.
    std::vector<std::size_t> silent() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < st->conns.size(); ++i) {
            if (st->conns[i]->got.empty() && !st->conns[i]->ended) {
                out.push_back(i);
            }
        }
        return out;
    }

    enum class Spoil { close, speak, closeOnRequest };
    /// Spoils every silent connection: closes it, sends it a reply nobody asked for (as
    /// proxies do when they give up on an idle client), or closes it unanswered once its
    /// first bytes come. How many it spoiled.
    std::size_t spoilSilent(Spoil how) {
        auto which = silent();
        for (auto i : which) {
            auto& c = *st->conns[i];
            error_code ignored;
            switch (how) {
                case Spoil::close:
                    c.sock.shutdown(tcp::socket::shutdown_both, ignored);
                    c.sock.close(ignored);
                    break;
                case Spoil::speak:
                    asio::write(c.sock, asio::buffer(std::string("HTTP/1.1 408 Timeout\r\n\r\n")),
                                ignored);
                    break;
                case Spoil::closeOnRequest:
                    c.dropOnRequest = true;
                    break;
            }
        }
        return which.size();
    }

private:
    struct Peer {
        explicit Peer(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        std::string got;
        bool ended = false;
        bool dropOnRequest = false;
    };
    struct State {
        std::vector<std::shared_ptr<Peer>> conns;
    };

    static asio::awaitable<void> serve(std::shared_ptr<Peer> c) {
        bool answered = false;
        std::size_t tunnelFrom = 0;
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), util::useTuple);
            c->got.append(buf, n);
            if (ec) {
                c->ended = true;
                co_return;
            }
            if (c->dropOnRequest) {
                error_code ignored;
                c->sock.close(ignored);
                co_return;
            }
            if (!answered) {
                std::string reply = pipelinedReplies;
                if (c->got.starts_with('\x05') && c->got.size() >= pipelined.size()) {
                    tunnelFrom = pipelined.size();
                } else if (auto end = c->got.find("\r\n\r\n"); end != std::string::npos) {
                    tunnelFrom = end + 4;
                    reply = "HTTP/1.1 200 OK\r\n\r\n";
                } else {
                    continue;
                }
                answered = true;
                co_await asio::async_write(c->sock, asio::buffer(reply), util::useTuple);
            }
            if (c->got.size() >= tunnelFrom + 4 && c->got.substr(tunnelFrom, 4) == "ping") {
                tunnelFrom = SIZE_MAX - 8;
                co_await asio::async_write(c->sock, asio::buffer(std::string("pong")),
                                           util::useTuple);
            }
        }
    }

    static asio::awaitable<void> acceptLoop(tcp::acceptor* a, std::shared_ptr<State> st) {
        for (;;) {
            auto [ec, s] = co_await a->async_accept(util::useTuple);
            if (ec) {
                co_return;
            }
            auto c = std::make_shared<Peer>(std::move(s));
            st->conns.push_back(c);
            asio::co_spawn(a->get_executor(), serve(c), [](std::exception_ptr) {});
        }
    }

    tcp::acceptor acceptor;
    std::shared_ptr<State> st;
};

struct Tunnel {
    std::optional<UpstreamError> err;
    std::string got;
};

// Opens a tunnel to example.com:443, sends "ping" and reads the 4 bytes of the answer.
asio::awaitable<Tunnel> tunnel(Dialer& d, Upstream u) {
    auto r = co_await d.DialTCP(u, Clock::now() + 10s, "example.com", 443);
    Tunnel t;
    if (!r) {
        t.err = r.error();
        co_return t;
    }
    ConnPtr c = std::move(*r);
    co_await asio::async_write(*c, asio::buffer(std::string("ping")), util::useTuple);
    t.got = co_await testing::readN(*c, 4);
    c->close();
    co_return t;
}

class Spares : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new dialer, for each case of a table.
    void fresh() {
        DialSettings s;
        s.dialTimeout = 5s;
        s.handshakeTimeout = 5s;
        // Backing off is not what these tests look at.
        s.spares.backoff = 1ms;
        s.spares.backoffMax = 1ms;
        dialer = std::make_shared<Dialer>(s);
    }

    Tunnel open(const Upstream& u) { return testing::runTask(io, tunnel(*dialer, u)); }
    bool until(const std::function<bool()>& pred) { return testing::runUntil(io, pred); }
    std::size_t ready() const { return TestSeam::sparesReady(*dialer); }
    std::uint64_t used() const { return TestSeam::tunnelsOverSpares(*dialer); }

    asio::io_context io;
    std::shared_ptr<Dialer> dialer;
};

Upstream http(std::uint16_t port, std::string pass = "p") {
    return Upstream{"http", "127.0.0.1", port, "u", std::move(pass)};
}
Upstream socks(std::uint16_t port) { return Upstream{"socks5", "127.0.0.1", port, "u", "p"}; }

// A tunnel after a warm-up costs only its request's round trip. On an upstream that does not
// pipeline, the spare's greeting and login were answered before the tunnel was asked for,
// and nothing else goes on that connection but the request and the tunnel's bytes. On one
// that took a pipelined handshake, the spare is only connected, and the whole handshake
// goes with the request. Every connection plays the same script, so it does not matter
// which of the first two the peer accepted first.
TEST_F(Spares, TunnelAfterWarmUpCostsOnlyItsRequestsRoundTrip) {
    struct Case {
        const char* name;
        bool pipelining;
        std::string greeting;  // what a spare sends before its tunnel
        std::string asked;     // what the tunnel then sends on it before its own bytes
        std::vector<Step> script;
    };
    const std::string stepGreeting = bytes({5, 2, 2, 0});
    const Case cases[] = {
        // Like microsocks: the login must wait for the method reply.
        {"upstream that does not pipeline",
         false,
         stepGreeting + login,
         request,
         {{stepGreeting, bytes({5, 2})},
          {login, bytes({1, 0})},
          {request, okReply},
          {"ping", "pong"}}},
        {"upstream that pipelines",
         true,
         "",
         pipelined,
         {{pipelined, pipelinedReplies}, {"ping", "pong"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ScriptPeer peer(io, std::vector<std::vector<Step>>(8, c.script));
        const auto u = socks(peer.port());
        if (c.pipelining) {
            // A first tunnel alone proves that the upstream copes with pipelining.
            dialer->settings.spares.most = 0;
            ASSERT_EQ(open(u).got, "pong");
            ASSERT_TRUE(TestSeam::pipelining(*dialer).proven(u.addr()));
            dialer->settings.spares.most = 4;
        } else {
            TestSeam::pipelining(*dialer).refuse(u.addr());
        }
        const auto before = static_cast<std::size_t>(peer.accepted());
        ASSERT_EQ(open(u).got, "pong");
        ASSERT_TRUE(until([&] { return ready() == 1; }));
        ASSERT_EQ(static_cast<std::size_t>(peer.accepted()), before + 2u);
        std::optional<std::size_t> spare;
        for (auto i = before; i < static_cast<std::size_t>(peer.accepted()); ++i) {
            if (peer.received(i) == c.greeting) {
                spare = i;
            }
        }
        ASSERT_TRUE(spare) << "no connection waits as a spare";

        auto t = open(u);
        EXPECT_EQ(t.err, std::nullopt);
        EXPECT_EQ(t.got, "pong");
        EXPECT_EQ(used(), 1u);
        EXPECT_EQ(peer.received(*spare), c.greeting + c.asked + "ping");
    }
}

// However a spare went bad while it waited (closed by the upstream, spoken to unasked, or
// closed just as its request went out), the tunnel opens on a new connection, and a new
// spare takes its place. Through a SOCKS5 upstream that pipelines, the dead spare says
// nothing against pipelining.
TEST_F(Spares, BadSpareCostsTheTunnelNothing) {
    using Spoil = ConnectPeer::Spoil;
    struct Case {
        const char* name;
        Spoil how;
        // Whether the check before use can see it: otherwise the request goes out, finds
        // no answer, and only then is the tunnel dialled anew.
        bool seen;
    };
    const Case cases[] = {{"closed", Spoil::close, true},
                          {"spoke", Spoil::speak, true},
                          {"closed on the request", Spoil::closeOnRequest, false}};
    for (const bool viaSocks : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (viaSocks ? " (socks5)" : " (http)"));
            fresh();
            ConnectPeer peer(io);
            const auto u = viaSocks ? socks(peer.port()) : http(peer.port());
            if (viaSocks) {
                // The peer speaks only the pipelined handshake: it is proven first, alone.
                dialer->settings.spares.most = 0;
                ASSERT_EQ(open(u).got, "pong");
                dialer->settings.spares.most = 4;
            }
            ASSERT_EQ(open(u).got, "pong");
            ASSERT_TRUE(until([&] { return ready() == 1; }));
            const auto bad = peer.silent().at(0);
            ASSERT_EQ(peer.spoilSilent(c.how), 1u);
            if (c.how == Spoil::close) {
                // The end reaches our side before the tunnel asks.
                ASSERT_TRUE(until([&] { return peer.ended(bad); }));
            }

            auto t = open(u);
            EXPECT_EQ(t.err, std::nullopt);
            EXPECT_EQ(t.got, "pong");
            EXPECT_EQ(used(), c.seen ? 0u : 1u);
            EXPECT_TRUE(until([&] { return ready() == 1; })) << "the bad spare was not replaced";
            if (viaSocks) {
                EXPECT_TRUE(TestSeam::pipelining(*dialer).proven(u.addr()));
            }
            dialer->DropSpares();
        }
    }
}

// Told of a change of the upstream settings, the dialer closes its spares at once (not at
// the end of their life).
TEST_F(Spares, AChangeOfSettingsClosesTheSparesAtOnce) {
    dialer->settings.spares.life = 60s;
    ConnectPeer peer(io);
    ASSERT_EQ(open(http(peer.port())).got, "pong");
    ASSERT_TRUE(until([&] { return ready() == 1; }));
    const auto spare = peer.silent().at(0);
    dialer->DropSpares();
    EXPECT_EQ(ready(), 0u);
    EXPECT_TRUE(until([&] { return peer.ended(spare); }));
}

// Untold, a dial for other settings still never takes one: the same proxy with another
// password gets a connection of its own, with its own login, and the old spare goes.
TEST_F(Spares, ADialForOtherSettingsTakesNoSpare) {
    ConnectPeer peer(io);
    ASSERT_EQ(open(http(peer.port(), "old")).got, "pong");
    ASSERT_TRUE(until([&] { return ready() == 1; }));
    const auto spare = peer.silent().at(0);
    auto t = open(http(peer.port(), "new"));
    EXPECT_EQ(t.got, "pong");
    EXPECT_EQ(used(), 0u);
    EXPECT_TRUE(until([&] { return peer.ended(spare); }));
    EXPECT_EQ(peer.received(spare), "");
    const std::string newLogin = "Proxy-Authorization: Basic dTpuZXc=\r\n";  // u:new
    int withNewLogin = 0;
    for (std::size_t i = 0; i < peer.accepted(); ++i) {
        withNewLogin += peer.received(i).find(newLogin) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(withNewLogin, 1);
}

// A spare that outlives its life is closed and, while tunnels are still asked for, replaced.
TEST_F(Spares, SparesExpireAndAreReplaced) {
    dialer->settings.spares.life = 200ms;
    ConnectPeer peer(io);
    ASSERT_EQ(open(http(peer.port())).got, "pong");
    ASSERT_TRUE(until([&] { return ready() == 1; }));
    const auto first = peer.silent().at(0);
    EXPECT_TRUE(until([&] { return peer.ended(first); }));
    EXPECT_TRUE(until([&] { return ready() == 1 && peer.accepted() >= 3u; }));
    dialer->DropSpares();
}

// Once no tunnel was asked for during the quiet spell, none is kept.
TEST_F(Spares, SparesGoAfterAQuietSpell) {
    dialer->settings.spares.life = 60s;
    dialer->settings.spares.quiet = 300ms;
    ConnectPeer peer(io);
    ASSERT_EQ(open(http(peer.port())).got, "pong");
    ASSERT_TRUE(until([&] { return ready() == 1; }));
    const auto spare = peer.silent().at(0);
    EXPECT_TRUE(until([&] { return peer.ended(spare); }));
    EXPECT_EQ(ready(), 0u);
    EXPECT_EQ(peer.accepted(), 2u);
}

// Until a tunnel through the settings has opened, no warm-up starts: an upstream that refuses
// the login, or one that says nothing, sees each tunnel's own attempts and nothing more.
TEST_F(Spares, AFailingUpstreamIsNeverWarmedFor) {
    const std::string greeting = bytes({5, 2, 2, 0});
    struct Case {
        const char* name;
        bool viaSocks;
        std::vector<Step> script;  // every connection's
        std::optional<UpstreamError> want;
        int connections;  // for the five tunnels
    };
    const Case cases[] = {
        {"a SOCKS5 upstream that refuses the login",
         true,
         {{greeting, bytes({5, 2})}, {login, bytes({1, 1})}},
         UpstreamError{ErrorCode::auth, "upstream SOCKS5 proxy rejected the username or password"},
         5},
        {"an HTTP upstream that refuses the login",
         false,
         {{"", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
         UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"},
         5},
        // The first tunnel's pipelined probe and its step-by-step handshake on a new
        // connection; the later ones step by step at once.
        {"a silent SOCKS5 upstream",
         true,
         {},
         UpstreamError{ErrorCode::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"},
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        dialer->settings.handshakeTimeout = 300ms;
        dialer->settings.pipelineFloor = 100ms;
        ScriptPeer peer(io, std::vector<std::vector<Step>>(40, c.script));
        const auto u = c.viaSocks ? socks(peer.port()) : http(peer.port());
        if (c.viaSocks && !c.script.empty()) {
            TestSeam::pipelining(*dialer).refuse(u.addr());
        }
        const int tunnels = 5;
        for (int i = 0; i < tunnels; ++i) {
            EXPECT_EQ(open(u).err, c.want);
        }
        // Every connection has ended once the tunnels have failed: none waits as a spare.
        EXPECT_TRUE(until([&] {
            for (std::size_t i = 0; i < static_cast<std::size_t>(peer.accepted()); ++i) {
                if (!peer.sawEnd(i)) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_EQ(peer.accepted(), c.connections);
        EXPECT_EQ(ready(), 0u);
    }
}

asio::awaitable<void> counted(Dialer& d, Upstream u, int& ok) {
    auto t = co_await tunnel(d, std::move(u));
    ok += t.got == "pong" ? 1 : 0;
}

// n tunnels at once.
asio::awaitable<void> burst(Dialer& d, Upstream u, int n, int& ok) {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<int>(n);
    asio::steady_timer allDone(ex, Clock::time_point::max());
    for (int i = 0; i < n; ++i) {
        asio::co_spawn(ex, counted(d, u, ok), [&allDone, left](std::exception_ptr) {
            if (--*left == 0) {
                allDone.cancel();
            }
        });
    }
    co_await allDone.async_wait(util::useTuple);
}

// A burst asks for more spares, never more than the limit: each connection either carried
// a tunnel or is a spare still waiting.
TEST_F(Spares, BurstNeverOpensMoreThanTheLimitBeyondItsTunnels) {
    dialer->settings.spares.most = 2;
    ConnectPeer peer(io);
    const auto u = http(peer.port());
    int ok = 0;
    testing::runTask(io, burst(*dialer, u, 12, ok));
    EXPECT_EQ(ok, 12);
    EXPECT_LE(peer.accepted(), 12u + 2u);
    ASSERT_TRUE(until([&] { return ready() >= 1; }));
    EXPECT_LE(ready(), 2u);
    // Then tunnels one after another ride on spares.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(until([&] { return ready() >= 1; }));
        EXPECT_EQ(open(u).got, "pong");
    }
    EXPECT_GE(used(), 5u);
    EXPECT_LE(peer.accepted(), 12u + 5u + 2u);
}

// The pool's rules over given times, without a socket: how many spares it warms for the rate
// of new tunnels, and how it backs off (doubling) and stops after repeated failures.
TEST(SparePoolPolicy, WarmUpsFollowTheRateBackOffAndStop) {
    enum class Do { arrive, due, warmedOk, warmFailed, dialOk };
    struct Event {
        Do what;
        Clock::duration at;          // since the start
        int want = 0;                // for due: the warm-ups due then
        Clock::duration took = 0ms;  // for warmedOk: how long it took
    };
    struct Case {
        const char* name;
        SpareLimits lim;
        std::vector<Event> events;
    };
    SpareLimits lim;  // 4 at most, 30 s of quiet, backing off from 1 s to 30 s, stop after 3
    SpareLimits patient = lim;
    patient.failuresMax = 10;
    const Case cases[] = {
        {"none before a tunnel through the settings opened",
         lim,
         {{Do::arrive, 0ms},
          {Do::due, 0ms, 0},
          {Do::arrive, 1s},
          {Do::due, 1s, 0},
          {Do::dialOk, 2s},
          {Do::due, 2s, 1}}},
        {"a lone tunnel asks for one spare",
         lim,
         {{Do::arrive, 0ms}, {Do::dialOk, 0ms}, {Do::due, 0ms, 1}, {Do::due, 0ms, 0}}},
        {"none after a quiet spell",
         lim,
         {{Do::arrive, 0ms}, {Do::dialOk, 0ms}, {Do::due, 30s, 0}}},
        {"one more for each tunnel expected while a warm-up runs",
         lim,
         {{Do::arrive, 0ms},
          {Do::dialOk, 0ms},
          {Do::due, 0ms, 1},
          {Do::arrive, 200ms},
          {Do::warmedOk, 400ms, 0, 400ms},
          // Tunnels 200 ms apart while a warm-up takes 400 ms: the next, and two more, of
          // which one is ready.
          {Do::due, 400ms, 2},
          {Do::arrive, 600ms},
          {Do::due, 600ms, 0}}},
        {"never more than the most",
         lim,
         {{Do::arrive, 0ms},
          {Do::dialOk, 0ms},
          {Do::arrive, 10ms},
          {Do::due, 10ms, 1},
          {Do::warmedOk, 1s, 0, 1s},
          {Do::arrive, 1000ms},
          {Do::arrive, 1010ms},
          {Do::arrive, 1020ms},
          {Do::arrive, 1030ms},
          {Do::arrive, 1040ms},
          {Do::arrive, 1050ms},
          // A burst far faster than a warm-up: four in all, one of them ready.
          {Do::due, 1050ms, 3}}},
        {"one failure alone is tried again at once, the second waits",
         lim,
         {{Do::arrive, 0ms},
          {Do::dialOk, 0ms},
          {Do::due, 0ms, 1},
          {Do::warmFailed, 0ms},
          {Do::due, 0ms, 1},
          {Do::warmFailed, 0ms},
          {Do::due, 999ms, 0},
          {Do::due, 1s, 1}}},
        {"each further failure doubles the wait, up to its most",
         patient,
         {{Do::arrive, 0ms},     {Do::dialOk, 0ms},     {Do::due, 0ms, 1},
          {Do::warmFailed, 0ms}, {Do::due, 0ms, 1},     {Do::warmFailed, 0ms},  // waits 1 s
          {Do::due, 1s, 1},      {Do::warmFailed, 1s},                          // 2 s
          {Do::due, 2999ms, 0},  {Do::due, 3s, 1},      {Do::warmFailed, 3s},   // 4 s
          {Do::due, 6999ms, 0},  {Do::due, 7s, 1},      {Do::warmFailed, 7s},   // 8 s
          {Do::arrive, 14s},     {Do::due, 14999ms, 0}, {Do::due, 15s, 1},
          {Do::warmFailed, 15s},  // 16 s
          {Do::arrive, 30s},     {Do::due, 30999ms, 0}, {Do::due, 31s, 1},
          {Do::warmFailed, 31s},  // 30 s, not 32
          {Do::arrive, 50s},     {Do::due, 60999ms, 0}, {Do::due, 61s, 1}}},
        {"stopped after the most failures in a row, until a dial succeeds",
         lim,
         {{Do::arrive, 0ms},
          {Do::dialOk, 0ms},
          {Do::due, 0ms, 1},
          {Do::warmFailed, 0ms},
          {Do::due, 0ms, 1},
          {Do::warmFailed, 0ms},
          {Do::due, 1s, 1},
          {Do::warmFailed, 1s},
          {Do::arrive, 20s},
          {Do::due, 20s, 0},
          {Do::dialOk, 21s},
          {Do::due, 21s, 1}}},
    };
    const auto start = Clock::now();
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparePool pool;
        std::vector<SparePtr> held;
        std::vector<SparePtr> gone;
        const Upstream u{"http", "127.0.0.1", 3128, "u", "p"};
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const Event& e = c.events[i];
            SCOPED_TRACE("event " + std::to_string(i));
            const auto now = start + e.at;
            switch (e.what) {
                case Do::arrive:
                    pool.arrival(u, now, gone);
                    break;
                case Do::due:
                    EXPECT_EQ(pool.warmUpsDue(now, c.lim), e.want);
                    break;
                case Do::warmedOk: {
                    auto conn = std::make_shared<testing::ScriptConn>(io.get_executor(),
                                                                      std::vector<Step>{});
                    held.push_back(std::make_shared<Spare>(conn, now, Stage::connected));
                    EXPECT_TRUE(
                        pool.warmed(pool.generation(), held.back(), now - e.took, now, c.lim));
                    break;
                }
                case Do::warmFailed:
                    EXPECT_TRUE(pool.warmed(pool.generation(), nullptr, now, now, c.lim));
                    break;
                case Do::dialOk:
                    pool.dialSucceeded();
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace vkch::upstream
