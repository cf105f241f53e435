/*
 * Drives Dialer end to end on loopback: resolving and caching proxy names, trying addresses,
 * choosing between pipelined and step-by-step SOCKS5 handshakes, and reporting CONNECT and TLS
 * failures. The Dial fixture supplies a dialer, the io_context and a resolver whose answers are
 * queued per host, while scripted peers play the upstream. Coroutines such as tunnel and
 * dialAndClose run to completion on that io_context, so dialer and peer take turns on it. What the
 * dialer remembers of a host or an upstream carries over between the calls of one test, so the
 * order of calls matters.
 */
#include "upstream/dial.hpp"
#include "util/version.hpp"
#include "versioned.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "upstream/testing.hpp"
#include "util/task.hpp"

#include "bytes.hpp"
#include "printers.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "script.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::ScriptPeer;
using testing::Step;

/// Answers lookups from a queue per host; the last answer repeats. Counts the calls.
class FakeResolver final : public Resolver {
public:
    // A host with no queue, or an empty one, answers host_not_found.
    std::map<std::string, std::deque<LookupResult>> answers;
    // Counted before an answer is picked, so failed lookups count too. Reading a host that was
    // never asked for gives 0.
    std::map<std::string, int> calls;

    // The deadline is ignored and nothing is awaited: a test that wants a timeout queues
    // asio::error::timed_out as an answer.
    asio::awaitable<LookupResult> lookup(std::string host, Clock::time_point) override {
        ++calls[host];
        auto& q = answers[host];
        if (q.empty()) {
            co_return LookupResult{{}, asio::error::host_not_found};
        }
        // A copy, because pop_front destroys the element that a reference would point to.
        LookupResult r = q.front();
        // With A and B queued, three calls give A, B and B: the first pops A, and then the size is
        // 1 and B stays.
        if (q.size() > 1) {
            q.pop_front();
        }
        co_return r;
    }
};

// A successful lookup result with the addresses in the given order. make_address throws on
// malformed text, so a mistyped address fails the test instead of going unnoticed.
LookupResult ips(std::initializer_list<const char*> list) {
    LookupResult r;
    for (const char* s : list) {
        r.addrs.push_back(asio::ip::make_address(s));
    }
    return r;
}

// Each test gets a dialer of its own, with short limits and a fake resolver.
class Dial : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the dialer is built, whose constructor puts the system resolver in place of a
        // null one. The fixture shares ownership, so tests can queue answers afterwards.
        resolver = std::make_shared<FakeResolver>();
        DialSettings s;
        s.dialTimeout = 2s;
        s.handshakeTimeout = 2s;
        s.resolver = resolver;
        // These tests count the connections each dial makes; spares have their own.
        s.spares.most = 0;
        dialer = std::make_shared<Dialer>(s);
        // Static because gtest makes a new fixture object for each test: the names run
        // proxy1.test, proxy2.test and so on within one process.
        static int serial = 0;
        host = "proxy" + std::to_string(++serial) + ".test";
    }
    // Changes the dialer's own copy of the settings, so call it before the dial it is meant for. A
    // plain function pointer takes only lambdas without captures.
    void withSettings(void (*change)(DialSettings&)) { change(dialer->settings); }

    std::shared_ptr<FakeResolver> resolver;
    std::shared_ptr<Dialer> dialer;
    std::string host;
    // Declared last and so destroyed first: handlers still queued go while the dialer and the
    // resolver exist.
    asio::io_context io;
};

// Resolves through the dialer's cache without connecting. The freshness is read from the settings
// on each call, so a change made by withSettings counts from the next one.
ResolveResult resolveNow(asio::io_context& io, Dialer& d, const std::string& host) {
    return testing::runTask(
        io, TestSeam::lookups(d).resolve(*d.settings.resolver, d.settings.cacheFreshness,
                                         Clock::now() + 10s, host));
}

// Whether a dial to u may pipeline its handshake: pipelining is on and u never refused it.
bool canPipeline(Dialer& d, const Upstream& u) {
    // True for an upstream nobody has tried yet as well; proven() tells that apart from one that
    // passed a pipelined handshake.
    return d.settings.pipelining && !TestSeam::pipelining(d).refused(u.addr());
}

// No answers are queued, so a lookup would also show as host_not_found, not just in the count.
TEST_F(Dial, IPLiteralIsNeverLookedUp) {
    for (std::string lit : {"10.0.0.1", "2001:db8::1"}) {
        auto r = resolveNow(io, *dialer, lit);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.ips, std::vector<std::string>{lit});
        EXPECT_EQ(resolver->calls[lit], 0);
    }
}

TEST_F(Dial, IPv4AddressesComeFirst) {
    resolver->answers[host] = {
        ips({"2001:db8::1", "10.0.0.1", "::ffff:10.0.0.2", "2001:db8::2", "10.0.0.3"})};
    auto r = resolveNow(io, *dialer, host);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1",
                                               "2001:db8::2"}));
}

// The two answers differ, so the address shows which lookup served a call. With a freshness of 0s
// even an entry just stored is stale, and the third call gets 10.0.0.9.
TEST_F(Dial, FreshEntryIsReusedStaleOneIsRefreshed) {
    resolver->answers[host] = {ips({"10.0.0.1"}), ips({"10.0.0.9"})};
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(resolver->calls[host], 1);

    withSettings([](DialSettings& s) { s.cacheFreshness = 0s; });
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(resolver->calls[host], 2);
}

TEST_F(Dial, StaleEntryServesWhenTheLookupFails) {
    withSettings([](DialSettings& s) { s.cacheFreshness = 0s; });
    resolver->answers[host] = {ips({"10.0.0.1"}), LookupResult{{}, asio::error::host_not_found},
                               LookupResult{}, ips({"10.0.0.7"})};
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"10.0.0.1"});
    auto failed = resolveNow(io, *dialer, host);
    EXPECT_FALSE(failed.ec);
    EXPECT_EQ(failed.ips, std::vector<std::string>{"10.0.0.1"});
    auto empty = resolveNow(io, *dialer, host);
    EXPECT_FALSE(empty.ec);
    EXPECT_EQ(empty.ips, std::vector<std::string>{"10.0.0.1"});
    // The stale entry kept its old time, so the next call asks again.
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(resolver->calls[host], 4);
}

// With nothing cached, the lookup's error passes through. An empty answer without an error comes
// back as just that, so a caller must check ips as well as ec.
TEST_F(Dial, FailedLookupWithoutEntry) {
    resolver->answers[host] = {LookupResult{{}, asio::error::host_not_found}};
    auto r = resolveNow(io, *dialer, host);
    EXPECT_EQ(r.ec, asio::error::host_not_found);
    EXPECT_TRUE(r.ips.empty());

    std::string emptyHost = host + ".empty";
    resolver->answers[emptyHost] = {LookupResult{}};
    auto e = resolveNow(io, *dialer, emptyHost);
    EXPECT_FALSE(e.ec);
    EXPECT_TRUE(e.ips.empty());
}

// Without a user the SOCKS5 greeting offers method 0 alone; with one, the scripts below expect the
// login method 2.
Upstream up(const std::string& type, const std::string& host, std::uint16_t port,
            std::string user = "", std::string pass = "") {
    return Upstream{type, host, port, std::move(user), std::move(pass)};
}

// Why a dial to the upstream proxy failed, or nothing; the connection it made is closed.
asio::awaitable<std::optional<UpstreamError>> dialAndClose(Dialer& d, Upstream u,
                                                           Clock::time_point deadline) {
    // Stops before the proxy handshake, so a peer with an empty script is enough. The upstream is
    // taken by value because callers pass temporaries and the coroutine frame must own it.
    auto r = co_await TestSeam::openProxy(d, u, deadline);
    if (!r) {
        co_return r.error();
    }
    (*r)->close();
    co_return std::nullopt;
}

// 127.0.0.2 is loopback too, but nothing listens there: the attempt is refused at once.
TEST_F(Dial, AddressesAreTriedInOrderUntilOneConnects) {
    ScriptPeer peer(io, {});
    // The first address is the refused one, in its IPv4-mapped form, so a connection proves that
    // the dial moved on to the second.
    resolver->answers[host] = {ips({"::ffff:127.0.0.2", "127.0.0.1"})};
    auto err = testing::runTask(
        io, dialAndClose(*dialer, up("socks5", host, peer.port()), Clock::now() + 10s));
    EXPECT_EQ(err, std::nullopt);
    // The peer's accept shares io with the dial and may finish after it, so the count is waited
    // for.
    EXPECT_TRUE(testing::runUntil(io, [&] { return peer.accepted() == 1; }));
    EXPECT_EQ(resolver->calls[host], 1);
}

TEST_F(Dial, AllCachedAddressesFailedThenOneDialByName) {
    ScriptPeer peer(io, {});
    resolver->answers[host] = {ips({"127.0.0.2"}), ips({"127.0.0.1"})};
    auto err = testing::runTask(
        io, dialAndClose(*dialer, up("socks5", host, peer.port()), Clock::now() + 10s));
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(resolver->calls[host], 2);
    // The entry was dropped, so the next resolution looks the name up again.
    EXPECT_EQ(resolveNow(io, *dialer, host).ips, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(resolver->calls[host], 3);
}

TEST_F(Dial, NoConnectionOutcomes) {
    const auto unreachable = UpstreamError{ErrorCode::unreachable, "cannot reach upstream proxy"};
    const auto timeout = UpstreamError{ErrorCode::timeout, "upstream proxy did not answer"};
    // Started only to obtain a port number, then stopped so that connections to it are refused.
    ScriptPeer closed(io, {});
    const std::uint16_t deadPort = closed.port();
    closed.stop();

    struct Case {
        const char* name;
        std::string host;
        std::deque<LookupResult> answers;
        // Added to the current time to make the deadline; a negative budget gives one already
        // passed.
        Clock::duration budget;
        UpstreamError want;
        int lookups;
    };
    // The lookup count shows which path ran: 0 for a literal, 1 when a failed lookup ends the
    // dial, 2 when the dial by name asked once more. An empty answer is no error, so it still
    // leads to the dial by name.
    const Case cases[] = {
        {"ip literal refused: no dial by name", "127.0.0.1", {}, 10s, unreachable, 0},
        {"deadline already passed", "127.0.0.1", {}, -1s, timeout, 0},
        {"lookup failed, nothing cached: no dial by name",
         host + ".nx",
         {LookupResult{{}, asio::error::host_not_found}},
         10s,
         unreachable,
         1},
        {"lookup timed out",
         host + ".slow",
         {LookupResult{{}, asio::error::timed_out}},
         10s,
         timeout,
         1},
        {"every address and the dial by name refused",
         host + ".dead",
         {ips({"127.0.0.2"})},
         10s,
         unreachable,
         2},
        {"lookup empty, dial by name empty",
         host + ".empty",
         {LookupResult{}},
         10s,
         unreachable,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The looked-up hosts differ by suffix, so no case finds a cache entry left by another;
        // the two literal cases never reach the resolver.
        resolver->answers[c.host] = c.answers;
        auto err = testing::runTask(
            io, dialAndClose(*dialer, up("http", c.host, deadPort), Clock::now() + c.budget));
        EXPECT_EQ(err, c.want);
        EXPECT_EQ(resolver->calls[c.host], c.lookups);
    }
}

// Uses the real resolver. A deadline one second in the past must give timed_out even for a name
// that resolves locally.
TEST_F(Dial, SystemResolverHonoursItsDeadline) {
    auto r = testing::runTask(io, systemResolver()->lookup("localhost", Clock::now() - 1s));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    auto ok = testing::runTask(io, systemResolver()->lookup("localhost", Clock::now() + 20s));
    EXPECT_FALSE(ok.ec);
    EXPECT_FALSE(ok.addrs.empty());
}

// The destination as SOCKS5 encodes it: type 3 for a name, its length 11, the name, then the port
// with the high byte first, 0x01BB = 443. It must match the host and port that tunnel() dials.
const std::string target = bytes({3, 11}) + "example.com" + bytes({0x01, 0xBB});
// Version 5, command 1 (connect), a reserved zero, then the destination.
const std::string request = bytes({5, 1, 0}) + target;
const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

// When err is set, got stays empty.
struct Tunnel {
    std::optional<UpstreamError> err;
    std::string got;
};

// Dials, waits `idle` (longer than the handshake limit when checking that no deadline is
// left), then sends "ping" and reads n bytes.
asio::awaitable<Tunnel> tunnel(Dialer& d, Upstream u, std::size_t n, Clock::duration idle = 0s) {
    auto r = co_await d.DialTCP(u, Clock::now() + 10s, "example.com", 443);
    Tunnel t;
    if (!r) {
        t.err = r.error();
        co_return t;
    }
    ConnPtr c = std::move(*r);
    if (idle > 0s) {
        asio::steady_timer timer(co_await asio::this_coro::executor, idle);
        co_await timer.async_wait(util::useTuple);
    }
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid while the write is suspended.
    co_await asio::async_write(*c, asio::buffer(std::string("ping")), util::useTuple);
    t.got = co_await testing::readN(*c, n);
    c->close();
    co_return t;
}

// The idle time of 500 ms exceeds the 200 ms handshake limit, so a deadline left behind would end
// the tunnel before the ping. Greeting and request form one scripted step, as do their replies.
TEST_F(Dial, PipelinedTunnelLeavesNoDeadline) {
    withSettings([](DialSettings& s) { s.handshakeTimeout = 200ms; });
    ScriptPeer peer(io,
                    {{{bytes({5, 1, 0}) + request, bytes({5, 0}) + okReply}, {"ping", "pong"}}});
    auto u = up("socks5", "127.0.0.1", peer.port());
    auto t = testing::runTask(io, tunnel(*dialer, u, 4, 500ms));
    EXPECT_EQ(t.err, std::nullopt);
    EXPECT_EQ(t.got, "pong");
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_TRUE(canPipeline(*dialer, u));
    EXPECT_TRUE(TestSeam::pipelining(*dialer).proven(u.addr()));
}

// The pipelined greeting offers only method 2, since the login follows at once, but the peer picks
// method 0 and then sends nothing. That counts as a misread: the second connection offers both
// methods and waits for each reply.
TEST_F(Dial, PipelineFailureRetriesStepByStepOnAFreshConnection) {
    ScriptPeer peer(io, {{{bytes({5, 1, 2, 1, 1, 'u', 1, 'p'}) + request, bytes({5, 0})}},
                         {{bytes({5, 2, 2, 0}), bytes({5, 2})},
                          {bytes({1, 1, 'u', 1, 'p'}), bytes({1, 0})},
                          {request, okReply},
                          {"ping", "pong"}}});
    auto u = up("socks5", "127.0.0.1", peer.port(), "u", "p");
    ASSERT_TRUE(canPipeline(*dialer, u));
    auto t = testing::runTask(io, tunnel(*dialer, u, 4));
    EXPECT_EQ(t.err, std::nullopt);
    EXPECT_EQ(t.got, "pong");
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_TRUE(peer.sawEnd(0));
    EXPECT_FALSE(canPipeline(*dialer, u));
    // The mark is per host and port, whatever the login; and later tunnels go straight to
    // the step-by-step handshake.
    EXPECT_FALSE(canPipeline(*dialer, up("socks5", "127.0.0.1", peer.port())));
    // Only its port matters here: another port on the same address is another upstream, which the
    // mark must not touch.
    ScriptPeer other(
        io, {{{bytes({5, 2, 2, 0}), bytes({5, 0})}, {request, okReply}, {"ping", "pong"}}});
    EXPECT_TRUE(canPipeline(*dialer, up("socks5", "127.0.0.1", other.port())));
}

// The login message: version 1, then user name and password, each after its length.
const std::string loginUP = bytes({1, 1, 'u', 1, 'p'});
// Greeting, login and request in one piece: 3 + 5 + 18 = 26 bytes.
// OnlyOneDialProbesAnUnknownUpstream also uses the size to tell when the probe has arrived whole.
const std::string pipelinedWithLogin = bytes({5, 1, 2}) + loginUP + request;
// Step by step with a login: greeting, login, request, then the tunnel.
const std::vector<Step> stepsWithLogin = {{bytes({5, 2, 2, 0}), bytes({5, 2})},
                                          {loginUP, bytes({1, 0})},
                                          {request, okReply},
                                          {"ping", "pong"}};

// Like microsocks: the method reply comes, the pipelined login behind the greeting was
// dropped, so nothing more ever does. The probe must give up after a few round trips (here
// the floor), not at the handshake limit, and the tunnel still opens step by step.
TEST_F(Dial, PipeliningProbeGivesUpSoonAfterTheMethodReply) {
    // On loopback four round trips take far less than 300 ms, so the floor decides. Waiting for
    // the 60 s handshake limit instead would overrun the 30 s given to runTask.
    withSettings([](DialSettings& s) {
        s.handshakeTimeout = 60s;
        s.pipelineFloor = 300ms;
    });
    ScriptPeer peer(io, {{{pipelinedWithLogin, bytes({5, 2})}}, stepsWithLogin});
    auto u = up("socks5", "127.0.0.1", peer.port(), "u", "p");
    auto t = testing::runTask(io, tunnel(*dialer, u, 4), 30s);
    EXPECT_EQ(t.err, std::nullopt);
    EXPECT_EQ(t.got, "pong");
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_FALSE(canPipeline(*dialer, u));
}

// Starts its tunnel only when the peer holds the first dial's whole probe, which means that dial
// has already claimed the upstream and is waiting for replies.
asio::awaitable<Tunnel> tunnelOnceAccepted(Dialer& d, Upstream u, const ScriptPeer& peer,
                                           std::size_t probeBytes) {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (peer.received(0).size() < probeBytes) {
        // Awaiting the timer between checks lets the probe and the peer run on the same
        // io_context; a bare loop would block them. The loop has no limit of its own and relies on
        // the one given to runTask.
        wait.expires_after(5ms);
        co_await wait.async_wait(util::useTuple);
    }
    co_return co_await tunnel(d, std::move(u), 4);
}

asio::awaitable<std::pair<Tunnel, Tunnel>> probeAndSecond(Dialer& d, Upstream u,
                                                          const ScriptPeer& peer) {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both tunnels at the same time and resumes when both have finished.
    auto [a, b] =
        co_await (tunnel(d, u, 4) && tunnelOnceAccepted(d, u, peer, pipelinedWithLogin.size()));
    co_return std::pair<Tunnel, Tunnel>{std::move(a), std::move(b)};
}

// While one dial probes an upstream nobody knows yet, the others do not pile onto it: they
// go step by step at once.
TEST_F(Dial, OnlyOneDialProbesAnUnknownUpstream) {
    // The floor keeps the probe undecided for 500 ms, ample time for the second dial, which polls
    // every 5 ms, to find the upstream claimed.
    withSettings([](DialSettings& s) {
        s.handshakeTimeout = 60s;
        s.pipelineFloor = 500ms;
    });
    // Connection 0 is the probe. The second dial takes connection 1 while the probe still waits,
    // and the probe's retry becomes connection 2.
    ScriptPeer peer(io, {{{pipelinedWithLogin, bytes({5, 2})}}, stepsWithLogin, stepsWithLogin});
    auto u = up("socks5", "127.0.0.1", peer.port(), "u", "p");
    auto [probe, second] = testing::runTask(io, probeAndSecond(*dialer, u, peer), 30s);
    EXPECT_EQ(probe.err, std::nullopt);
    EXPECT_EQ(second.err, std::nullopt);
    EXPECT_EQ(probe.got, "pong");
    EXPECT_EQ(second.got, "pong");
    // An ASSERT, because the check below reads the bytes of connection 1.
    ASSERT_EQ(peer.accepted(), 3);
    // The second dial's greeting offered both methods: it never pipelined.
    EXPECT_EQ(peer.received(1).substr(0, 4), bytes({5, 2, 2, 0}));
    EXPECT_FALSE(canPipeline(*dialer, u));
}

TEST_F(Dial, MarkedUpstreamGoesStraightToStepByStep) {
    ScriptPeer peer(io,
                    {{{bytes({5, 1, 0}), bytes({5, 0})}, {request, okReply}, {"ping", "pong"}}});
    auto u = up("socks5", "127.0.0.1", peer.port());
    // Sets the mark directly, with no failed probe before it, so the single accepted connection is
    // the tunnel itself.
    TestSeam::pipelining(*dialer).refuse(u.addr());
    auto t = testing::runTask(io, tunnel(*dialer, u, 4));
    EXPECT_EQ(t.err, std::nullopt);
    EXPECT_EQ(t.got, "pong");
    EXPECT_EQ(peer.accepted(), 1);
}

// Only the exact value "1" turns pipelining off; "true" and "01" leave it on.
TEST_F(Dial, NoPipelineVariable) {
    struct Case {
        const char* value;
        bool pipelined;
    };
    for (const Case& c : {Case{"1", false}, Case{"true", true}, Case{"01", true}}) {
        SCOPED_TRACE(c.value);
        std::vector<Step> script;
        if (c.pipelined) {
            script = {{bytes({5, 1, 0}) + request, bytes({5, 0}) + okReply}, {"ping", "pong"}};
        } else {
            script = {{bytes({5, 1, 0}), bytes({5, 0})}, {request, okReply}, {"ping", "pong"}};
        }
        ScriptPeer peer(io, {script});
        auto u = up("socks5", "127.0.0.1", peer.port());
        // Read once, into the settings of each dialer made while it is set.
        std::optional<Dialer> d;
        {
            // Must come before the settings are built, since a default member initializer reads
            // the variable. The dial runs after this block, so it depends on the stored flag
            // alone.
            testing::ScopedEnv env("VKCH_NO_PIPELINE", c.value);
            DialSettings s;
            s.resolver = resolver;
            s.spares.most = 0;
            // Built in place, because a Dialer cannot be copied, and declared outside the block to
            // outlive the variable.
            d.emplace(s);
        }
        EXPECT_EQ(d->settings.pipelining, c.pipelined);
        auto t = testing::runTask(io, tunnel(*d, u, 4));
        EXPECT_EQ(t.err, std::nullopt);
        EXPECT_EQ(t.got, "pong");
        // With pipelining off, DialTCP claims its ticket with an empty address, so the setting
        // leaves no verdict on the upstream.
        EXPECT_FALSE(TestSeam::pipelining(*d).refused(u.addr()))
            << "nothing may enter the no-pipelining set";
    }
}

// The pipelined try waits out its 150 ms and counts as a misread; the step-by-step try then waits
// out its own. The caller sees the second error, and the upstream stays marked although it never
// answered at all.
TEST_F(Dial, SilentSocksProxyFailsTwiceWithinTheHandshakeLimit) {
    withSettings([](DialSettings& s) { s.handshakeTimeout = 150ms; });
    ScriptPeer peer(io, {});
    auto u = up("socks5", "127.0.0.1", peer.port());
    auto t = testing::runTask(io, tunnel(*dialer, u, 4));
    EXPECT_EQ(t.err, (UpstreamError{ErrorCode::protocol,
                                    "upstream is not a SOCKS5 proxy (no greeting reply)"}));
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_FALSE(canPipeline(*dialer, u));
    EXPECT_TRUE(testing::runUntil(io, [&] { return peer.sawEnd(0) && peer.sawEnd(1); }));
}

// The retry's connection error reaches the caller, not the pipelining fault before it. The mark is
// set before the retry, so it stays even though no tunnel opened.
TEST_F(Dial, SecondDialFailureIsReturnedUnchanged) {
    // Only one connection is ever accepted, so the step-by-step retry cannot connect.
    ScriptPeer peer(io, {{{bytes({5, 1, 0}) + request, "", true}}}, 1);
    auto u = up("socks5", "127.0.0.1", peer.port());
    auto t = testing::runTask(io, tunnel(*dialer, u, 4));
    EXPECT_EQ(t.err, (UpstreamError{ErrorCode::unreachable, "cannot reach upstream proxy"}));
    EXPECT_FALSE(canPipeline(*dialer, u));
}

TEST_F(Dial, FailedHandshakeClosesTheConnection) {
    // Method reply and request reply arrive together, the latter cut off after its code 5. That
    // code is enough to report the refusal, and a refusing target is no pipelining fault, so no
    // second connection is made.
    ScriptPeer peer(io, {{{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 5, 0})}}});
    auto t = testing::runTask(io, tunnel(*dialer, up("socks5", "127.0.0.1", peer.port()), 4));
    EXPECT_EQ(t.err,
              (UpstreamError{ErrorCode::target, "upstream: connection refused by target", 5}));
    EXPECT_TRUE(testing::runUntil(io, [&] { return peer.sawEnd(0); }));
}

// "dTpw" is the Base64 of "u:p". The peer sends "early" right behind the blank line, so it can be
// read along with the reply; the returned connection must give it out first. The 9 bytes awaited
// are 5 of "early" and 4 of "pong".
TEST_F(Dial, HttpTunnelKeepsBytesThatCameWithTheReply) {
    const std::string req = vkch::testing::versioned(
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
        "Proxy-Authorization: Basic dTpw\r\n"
        "User-Agent: VarnockConnectHelper/",
        "\r\n\r\n");
    ScriptPeer peer(io, {{{req, "HTTP/1.1 200 OK\r\n\r\nearly"}, {"ping", "pong"}}});
    auto t =
        testing::runTask(io, tunnel(*dialer, up("http", "127.0.0.1", peer.port(), "u", "p"), 9));
    EXPECT_EQ(t.err, std::nullopt);
    EXPECT_EQ(t.got, "earlypong");
}

// The upstream has no login configured here: 407 gives the auth error by its status alone.
TEST_F(Dial, HttpErrorsReachTheCaller) {
    ScriptPeer peer(io, {{{"", "HTTP/1.1 407 x\r\n\r\n"}}});
    auto t = testing::runTask(io, tunnel(*dialer, up("http", "127.0.0.1", peer.port()), 4));
    EXPECT_EQ(t.err, (UpstreamError{ErrorCode::auth,
                                    "upstream HTTP proxy rejected the username or password"}));
    EXPECT_TRUE(testing::runUntil(io, [&] { return peer.sawEnd(0); }));
}

// What a real TLS front does is covered with stunnel; these are the corners it won't show.
TEST_F(Dial, TlsHandshakeFailures) {
    // dialTimeout also bounds the TLS handshake, so the silent peer fails after 200 ms.
    withSettings([](DialSettings& s) { s.dialTimeout = 200ms; });
    // A handshake that times out and one answered with plain HTTP give the same error.
    const UpstreamError tlsErr{ErrorCode::protocol, "TLS handshake with upstream proxy failed"};
    ScriptPeer silent(io, {});
    ScriptPeer notTls(io, {{{"", "HTTP/1.1 400 Bad Request\r\n\r\n", true}}});
    for (auto* p : {&silent, &notTls}) {
        auto t = testing::runTask(io, tunnel(*dialer, up("https", "127.0.0.1", p->port()), 4));
        EXPECT_EQ(t.err, tlsErr);
    }
    // A connection whose handshake timed out must be closed as well, not left hanging.
    EXPECT_TRUE(testing::runUntil(io, [&] { return silent.sawEnd(0); }));
}

}  // namespace
}  // namespace vkch::upstream
