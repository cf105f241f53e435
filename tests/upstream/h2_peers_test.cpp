// HTTPS upstreams that speak HTTP/2, as users run them: nghttpx and haproxy in front of squid
// with Basic auth. Tunnels are CONNECT streams of one shared session; and the TLS client
// offers "h2" and "http/1.1", resumes sessions, and falls back to HTTP/1.1 where the front
// does not speak HTTP/2 (stunnel).

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "printers.hpp"
#include "run_task.hpp"
#include "script.hpp"
#include "testsupport.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/dial.hpp"
#include "upstream/h2_session.hpp"
#include "upstream/handshake.hpp"
#include "upstream/tls.hpp"
#include "upstream_peers.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using net::Conn;
using net::error_code;
using net::tcp;
using vkch::testing::have;
using vkch::testing::Process;
using vkch::testing::ScopedEnv;
using vkch::testing::TempDir;
using vkch::testing::TestPki;
using vkch::testing::UpstreamPeer;
using Kind = UpstreamPeer::Kind;

const std::string user = "bob";
const std::string pass = "pa55word";

// The bytes an origin sends on "send N": position-dependent, so a lost, doubled or
// reordered piece shows.
char patternAt(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

std::string pattern(std::uint64_t from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) {
        s[k] = patternAt(from + k);
    }
    return s;
}

// The destination behind the proxies, told what to do by the first line a tunnel sends:
//   "echo"    sends back every byte until the client ends its side, then ends
//   "send N"  sends N pattern bytes, then reads until the client ends, then ends
//   "sink N"  reads N bytes, answers "got N\n", then reads until the client ends, then ends
//   "count"   reads until the client ends, counting the bytes in counted()
//   "bye"     answers "bye" and ends at once
//   "reset"   resets the connection
// A connection to greetPort() gets "hello\n" before the client sent anything, then echoes.
class Origin {
public:
    explicit Origin(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          greeter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, acceptLoop(acceptor, false, count), [](std::exception_ptr) {});
        asio::co_spawn(io, acceptLoop(greeter, true, count), [](std::exception_ptr) {});
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    std::uint16_t greetPort() const { return greeter.local_endpoint().port(); }
    /// The bytes the last "count" connection has read so far.
    std::uint64_t counted() const { return *count; }

private:
    using Counter = std::shared_ptr<std::uint64_t>;

    static asio::awaitable<void> acceptLoop(tcp::acceptor& a, bool greet, Counter n) {
        for (;;) {
            auto [ec, s] = co_await a.async_accept(util::useTuple);
            if (ec) {
                co_return;
            }
            asio::co_spawn(a.get_executor(), serve(std::move(s), greet, n),
                           [](std::exception_ptr) {});
        }
    }

    // Reads until the client ends (or most bytes came); the bytes read, echoed when asked
    // and counted into counter when given.
    static asio::awaitable<std::uint64_t> drain(tcp::socket& s, bool echo,
                                                std::uint64_t most = UINT64_MAX,
                                                std::uint64_t* counter = nullptr) {
        std::uint64_t n = 0;
        std::vector<char> buf(64 * 1024);
        while (n < most) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), most - n));
            auto [ec, got] =
                co_await s.async_read_some(asio::buffer(buf.data(), want), util::useTuple);
            n += got;
            if (counter != nullptr) {
                *counter = n;
            }
            if (echo && got > 0) {
                auto [wec, w] =
                    co_await asio::async_write(s, asio::buffer(buf.data(), got), util::useTuple);
                if (wec) {
                    co_return n;
                }
            }
            if (ec) {
                co_return n;
            }
        }
        co_return n;
    }

    static asio::awaitable<void> serve(tcp::socket s, bool greet, Counter count) {
        error_code ignored;
        if (greet) {
            co_await asio::async_write(s, asio::buffer(std::string("hello\n")), util::useTuple);
            co_await drain(s, true);
            s.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        std::string line;
        char c = 0;
        while (line.size() < 64) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), util::useTuple);
            if (ec || c == '\n') {
                break;
            }
            line += c;
        }
        if (line == "echo") {
            co_await drain(s, true);
        } else if (line.rfind("send ", 0) == 0) {
            const std::uint64_t total = std::stoull(line.substr(5));
            std::uint64_t sent = 0;
            while (sent < total) {
                auto chunk = pattern(sent, static_cast<std::size_t>(
                                               std::min<std::uint64_t>(total - sent, 256 * 1024)));
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), util::useTuple);
                sent += n;
                if (ec) {
                    co_return;
                }
            }
            co_await drain(s, false);
        } else if (line.rfind("sink ", 0) == 0) {
            auto n = co_await drain(s, false, std::stoull(line.substr(5)));
            co_await asio::async_write(s, asio::buffer("got " + std::to_string(n) + "\n"),
                                       util::useTuple);
            co_await drain(s, false);
        } else if (line == "count") {
            *count = 0;
            co_await drain(s, false, UINT64_MAX, count.get());
        } else if (line == "bye") {
            co_await asio::async_write(s, asio::buffer(std::string("bye")), util::useTuple);
        } else if (line == "reset") {
            s.set_option(asio::socket_base::linger(true, 0), ignored);
            s.close(ignored);
            co_return;
        }
        s.shutdown(tcp::socket::shutdown_send, ignored);
        // Lingers until the proxy lets go, so our end is an end and not a reset.
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), util::useTuple);
            if (ec) {
                co_return;
            }
        }
    }

    tcp::acceptor acceptor;
    tcp::acceptor greeter;
    Counter count = std::make_shared<std::uint64_t>(0);
};

// squid with Basic auth (bob / pa55word; it answers 403 for destination port 9) behind a TLS
// front that speaks HTTP/2 and HTTP/1.1, with a certificate for 127.0.0.1 from a test
// authority that the TLS client trusts for the scope.
struct Front {
    static std::optional<std::string> unavailable(Kind kind) {
        for (auto k : {Kind::squid, kind}) {
            if (auto why = UpstreamPeer::unavailable(k)) {
                return why;
            }
        }
        if (!have("openssl") || !have("ss")) {
            return "openssl or ss is not installed";
        }
        return std::nullopt;
    }

    explicit Front(Kind kind, std::vector<std::string> args = {}) : pki(dir.path()) {
        if (!pki.ok || !pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) {
            why = "no test certificates: " + pki.err;
            return;
        }
        squid = std::make_unique<UpstreamPeer>(
            Kind::squid, vkch::testing::PeerOptions{.user = user, .pass = pass});
        front = std::make_unique<UpstreamPeer>(kind,
                                               vkch::testing::PeerOptions{.backend = squid->port(),
                                                                          .cert = pki.cert("good"),
                                                                          .key = pki.key("good"),
                                                                          .args = std::move(args)});
        if (!squid->ready() || !front->ready()) {
            why = squid->log() + front->log();
        }
        roots.emplace("SSL_CERT_FILE", pki.ca().string());
        noDir.emplace("SSL_CERT_DIR", dir.str());
    }

    Upstream upstream(std::string u = user, std::string p = pass) const {
        return Upstream{"https", "127.0.0.1", front->port(), std::move(u), std::move(p)};
    }

    // Our established TCP connections to the front, as the system counts them.
    int connections() const {
        auto r = vkch::testing::run(
            {"ss", "-tnH", "state", "established", "dport = :" + std::to_string(front->port())});
        return static_cast<int>(vkch::testing::lines(r.out).size());
    }

    TempDir dir;
    TestPki pki;
    std::unique_ptr<UpstreamPeer> squid;
    std::unique_ptr<UpstreamPeer> front;
    std::optional<ScopedEnv> roots;
    std::optional<ScopedEnv> noDir;
    std::optional<std::string> why;
};

// A TLS connection to 127.0.0.1:port offering offer; nullptr when it fails.
asio::awaitable<ConnPtr> dialTls(std::uint16_t port, Alpn offer) {
    auto plain = co_await vkch::testing::connectLoopback(port);
    if (!plain) {
        co_return nullptr;
    }
    auto tls =
        co_await tlsClientHandshake(std::move(plain), "127.0.0.1", Clock::now() + 10s, offer);
    co_return tls ? *tls : nullptr;
}

// A session to the front, or nothing when the front did not choose "h2".
// A tunnel over HTTP/1.1 on c, as the dialer opens one: the CONNECT step, run alone.
asio::awaitable<Result<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string host,
                                             std::uint16_t port) {
    auto steps = stepsFor(u, Stage::connected, Stage::open,
                          Ask{net::socks::cmdConnect, std::move(host), port}, false);
    if (!steps) {
        co_return steps.error();
    }
    auto shaken = co_await shakeHands(std::move(c), *steps, false);
    if (!shaken.result) {
        co_return shaken.result.error();
    }
    co_return shaken.result->conn;
}

asio::awaitable<std::optional<H2Session>> session(std::uint16_t port, H2Limits lim = {}) {
    auto tls = co_await dialTls(port, Alpn::h2OrHttp11);
    if (!tls || chosenProtocol(*tls) != AppProtocol::h2) {
        co_return std::nullopt;
    }
    co_return H2Session::start(std::move(tls), lim);
}

asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(util::useTuple);
}

// Polls pred on the network thread until it holds or limit passes.
template <class Pred>
asio::awaitable<bool> until(Pred pred, Clock::duration limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
        co_await pause(10ms);
    }
    co_return pred();
}

asio::awaitable<bool> send(Conn& c, const std::string& s) {
    auto [ec, n] = co_await asio::async_write(c, asio::buffer(s), util::useTuple);
    co_return !ec;
}

struct ReadAll {
    std::string data;
    error_code ec;  ///< eof for an orderly end
};

asio::awaitable<ReadAll> readAll(Conn& c, std::size_t most = SIZE_MAX) {
    ReadAll r;
    std::vector<char> buf(128 * 1024);
    while (r.data.size() < most) {
        auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), util::useTuple);
        r.data.append(buf.data(), n);
        if (ec) {
            r.ec = ec;
            break;
        }
    }
    co_return r;
}

// Dials n tunnels at once through d and u to target, each checked with an echo; the
// tunnels that work, and the errors of those that did not, in words.
struct Dialed {
    std::vector<ConnPtr> tunnels;
    std::string errors;
};

asio::awaitable<Dialed> dialMany(Dialer& d, Upstream u, std::uint16_t target, int n) {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Dialed>();
    auto left = std::make_shared<int>(n);
    for (int i = 0; i < n; ++i) {
        asio::co_spawn(
            ex,
            [](Dialer& dd, Upstream uu, std::uint16_t t, std::shared_ptr<Dialed> o,
               std::shared_ptr<int> l) -> asio::awaitable<void> {
                auto r = co_await dd.DialTCP(uu, Clock::now() + 10s, "127.0.0.1", t);
                if (!r) {
                    o->errors += r.error().Error() + "\n";
                } else if (co_await send(**r, "echo\nping"),
                           co_await vkch::testing::readN(**r, 4) != "ping") {
                    o->errors += "no echo\n";
                } else {
                    o->tunnels.push_back(*r);
                }
                --*l;
            }(d, u, target, out, left),
            asio::detached);
    }
    co_await until([&] { return *left == 0; }, 30s);
    co_return std::move(*out);
}

std::string described(const Dialer::Http2Use& h) {
    const char* chosen = h.chosen == Dialer::Http2Use::Chosen::h2       ? "h2"
                         : h.chosen == Dialer::Http2Use::Chosen::http11 ? "http/1.1"
                                                                        : "unknown";
    return std::string(chosen) + ", " + std::to_string(h.tunnels) + " tunnels on " +
           std::to_string(h.connections);
}

struct FrontKind {
    const char* name;
    Kind kind;
};

class H2Fronts : public ::testing::TestWithParam<FrontKind> {
protected:
    void SetUp() override {
        if (auto why = Front::unavailable(GetParam().kind)) {
            GTEST_SKIP() << *why;
        }
    }
    template <class T>
    T run(asio::awaitable<T> task, Clock::duration limit = 60s) {
        return vkch::testing::runTask(io, std::move(task), limit);
    }

    asio::io_context io;
    Origin origin{io};
};

// One session carries every answer a stream can get; a refusal ends only its own stream,
// and the tunnels that work all ride on one TCP connection.
TEST_P(H2Fronts, AnswersPerStreamOnOneSession) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    const auto port = f.front->port();
    const auto good = f.upstream();
    const auto wrong = f.upstream(user, "wrong");
    const auto refused = static_cast<std::uint16_t>(vkch::testing::freePort());
    struct Case {
        const char* name;
        Upstream u;
        std::uint16_t target;
        std::optional<UpstreamError> want;
    };
    const Case cases[] = {
        {"wrong login", wrong, origin.port(),
         UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"}},
        {"right login after it", good, origin.port(), std::nullopt},
        {"forbidden port", good, 9, httpTargetError(403)},
        {"refused port", good, refused, httpTargetError(503)},
        {"no login", f.upstream("", ""), origin.port(),
         UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"}},
        {"target with a space", good, origin.port(), upstreamError(Failure::invalidTarget)},
        {"still fine", good, origin.port(), std::nullopt},
    };
    auto failures = run([](std::uint16_t p, const Case* cs, std::size_t n,
                           Front& fr) -> asio::awaitable<std::string> {
        auto s = co_await session(p);
        if (!s) {
            co_return "no h2 session";
        }
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = cs[i];
            const std::string host =
                std::string(c.name) == "target with a space" ? "127.0.0.1 x" : "127.0.0.1";
            auto r = co_await s->open(c.u, host, c.target, Clock::now() + 10s);
            // haproxy refuses a stream (REFUSED_STREAM) whose request met a squid connection
            // it reused just as squid closed it: not taken, so asked again, as a dial would.
            for (int again = 0; again < 2 && r.notTaken && s->canTake(); ++again) {
                r = co_await s->open(c.u, host, c.target, Clock::now() + 10s);
            }
            if (r.notTaken) {
                out += std::string(c.name) + ": not taken\n";
                continue;
            }
            if (c.want) {
                if (r.tunnel) {
                    out += std::string(c.name) + ": opened\n";
                } else if (!(r.tunnel.error() == *c.want)) {
                    out += std::string(c.name) + ": " + r.tunnel.error().Error() + "\n";
                }
                continue;
            }
            if (!r.tunnel) {
                out += std::string(c.name) + ": " + r.tunnel.error().Error() + "\n";
                continue;
            }
            ConnPtr t = *r.tunnel;
            co_await send(*t, "echo\nping");
            auto got = co_await vkch::testing::readN(*t, 4);
            if (got != "ping") {
                out += std::string(c.name) + ": echo gave '" + got + "'\n";
            }
            t->close();
        }
        // Failed streams leave nothing behind on the session.
        if (!co_await until([&] { return s->tunnels() == 0; })) {
            out += "streams left: " + std::to_string(s->tunnels()) + "\n";
        }
        if (!s->canTake()) {
            out += "session refuses new tunnels\n";
        }
        if (fr.connections() != 1) {
            out += "connections to the front: " + std::to_string(fr.connections()) + "\n";
        }
        s->close();
        co_return out;
    }(port, cases, std::size(cases), f));
    EXPECT_EQ(failures, "");
}

// Many tunnels at once share one connection.
TEST_P(H2Fronts, TunnelsShareOneConnection) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    constexpr int count = 24;
    auto failures = run([](Front& fr, std::uint16_t target) -> asio::awaitable<std::string> {
        auto s = co_await session(fr.front->port());
        if (!s) {
            co_return "no h2 session";
        }
        auto ex = co_await asio::this_coro::executor;
        std::vector<ConnPtr> tunnels(count);
        int opened = 0;
        int done = 0;
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(
                ex,
                [](H2Session ss, Upstream u, std::uint16_t t, ConnPtr& out,
                   int& ok) -> asio::awaitable<void> {
                    auto r = co_await ss.open(u, "127.0.0.1", t, Clock::now() + 20s);
                    if (r.tunnel) {
                        out = *r.tunnel;
                        ++ok;
                    }
                }(*s, fr.upstream(), target, tunnels[static_cast<std::size_t>(i)], opened),
                [&done](std::exception_ptr) { ++done; });
        }
        co_await until([&] { return done == count; }, 30s);
        std::string out;
        if (opened != count) {
            out += "opened " + std::to_string(opened) + " of " + std::to_string(count) + "\n";
        }
        if (s->tunnels() != static_cast<std::size_t>(opened)) {
            out += "session counts " + std::to_string(s->tunnels()) + "\n";
        }
        for (int i = 0; i < count; ++i) {
            auto& t = tunnels[static_cast<std::size_t>(i)];
            if (!t) {
                continue;
            }
            const std::string word = "w" + std::to_string(i);
            co_await send(*t, "echo\n" + word);
            auto got = co_await vkch::testing::readN(*t, word.size());
            if (got != word) {
                out += word + " came back as '" + got + "'\n";
            }
        }
        const int conns = fr.connections();
        if (conns != 1) {
            out += "connections to the front: " + std::to_string(conns) + "\n";
        }
        for (auto& t : tunnels) {
            if (t) {
                t->close();
            }
        }
        s->close();
        co_return out;
    }(f, origin.port()));
    EXPECT_EQ(failures, "");
}

// The upstream's end arrives as end of stream after its bytes; bytes it sends before we
// say anything are kept; everything written before our end (closeWrite) reaches the
// destination. What the front makes of our end is its own: haproxy passes it on and squid
// then ends the whole tunnel; nghttpx keeps it to itself, and the tunnel reads on.
TEST_P(H2Fronts, EndsTravelInOrder) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    const bool keepsOurEnd = GetParam().kind == Kind::nghttpx;
    auto failures = run([](Front& fr, Origin& o, bool readsOn) -> asio::awaitable<std::string> {
        const auto target = o.port();
        const auto greeter = o.greetPort();
        auto s = co_await session(fr.front->port());
        if (!s) {
            co_return "no h2 session";
        }
        std::string out;
        const auto u = fr.upstream();
        {
            auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!r.tunnel) {
                co_return "bye: " + r.tunnel.error().Error();
            }
            co_await send(**r.tunnel, "bye\n");
            auto all = co_await readAll(**r.tunnel);
            if (all.data != "bye" || all.ec != asio::error::eof) {
                out += "origin's end: '" + all.data + "' then " + all.ec.message() + "\n";
            }
            // Whether our side may still speak is the front's choice (nghttpx resets the
            // stream, haproxy keeps it): either way the tunnel ends without a fault.
            co_await send(**r.tunnel, "more");
            (*r.tunnel)->closeWrite();
            (*r.tunnel)->close();
        }
        {
            auto r = co_await s->open(u, "127.0.0.1", greeter, Clock::now() + 10s);
            if (!r.tunnel) {
                co_return "greeter: " + r.tunnel.error().Error();
            }
            auto hello = co_await vkch::testing::readN(**r.tunnel, 6);
            if (hello != "hello\n") {
                out += "early bytes: '" + hello + "'\n";
            }
            (*r.tunnel)->close();
        }
        {
            auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!r.tunnel) {
                co_return "count: " + r.tunnel.error().Error();
            }
            const std::string body = pattern(0, 300 * 1024);
            co_await send(**r.tunnel, "count\n" + body);
            (*r.tunnel)->closeWrite();
            if (!co_await until([&] { return o.counted() == body.size(); })) {
                out += "the destination got " + std::to_string(o.counted()) + " bytes\n";
            }
            (*r.tunnel)->setDeadline(Clock::now() + 1s);
            auto all = co_await readAll(**r.tunnel);
            const auto want =
                readsOn ? error_code(beast::error::timeout) : error_code(asio::error::eof);
            if (!all.data.empty() || (all.ec != want && all.ec != asio::error::connection_reset)) {
                out += "after our end: '" + all.data + "' then " + all.ec.message() + "\n";
            }
            (*r.tunnel)->close();
        }
        if (!co_await until([&] { return s->tunnels() == 0; })) {
            out += "streams left: " + std::to_string(s->tunnels()) + "\n";
        }
        s->close();
        co_return out;
    }(f, origin, keepsOurEnd));
    EXPECT_EQ(failures, "");
}

// A destination that resets its connection ends the tunnel at once, and nothing else.
TEST_P(H2Fronts, ResetEndsOnlyItsTunnel) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    auto failures = run([](Front& fr, std::uint16_t target) -> asio::awaitable<std::string> {
        auto s = co_await session(fr.front->port());
        if (!s) {
            co_return "no h2 session";
        }
        const auto u = fr.upstream();
        auto other = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
        auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
        if (!other.tunnel || !r.tunnel) {
            co_return "open failed";
        }
        std::string out;
        co_await send(**r.tunnel, "reset\n");
        auto all = co_await readAll(**r.tunnel);
        if (!all.data.empty() || !all.ec) {
            out += "reset tunnel read '" + all.data + "'\n";
        }
        (*r.tunnel)->close();
        co_await send(**other.tunnel, "echo\nstill");
        if (co_await vkch::testing::readN(**other.tunnel, 5) != "still") {
            out += "the other tunnel broke\n";
        }
        (*other.tunnel)->close();
        s->close();
        co_return out;
    }(f, origin.port()));
    EXPECT_EQ(failures, "");
}

// Bulk both ways through one tunnel, while a second tunnel whose reader has stopped holds
// bytes it has not taken: that one stalls alone, within its window, and loses nothing.
TEST_P(H2Fronts, StalledTunnelHoldsUpNoOther) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    constexpr std::size_t bulk = 24 * 1024 * 1024;
    auto failures = run(
        [](Front& fr, std::uint16_t target) -> asio::awaitable<std::string> {
            auto s = co_await session(fr.front->port());
            if (!s) {
                co_return "no h2 session";
            }
            const auto u = fr.upstream();
            std::string out;
            auto stalled = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!stalled.tunnel) {
                co_return "stalled: " + stalled.tunnel.error().Error();
            }
            co_await send(**stalled.tunnel, "send " + std::to_string(bulk) + "\n");

            auto down = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!down.tunnel) {
                co_return "down: " + down.tunnel.error().Error();
            }
            co_await send(**down.tunnel, "send " + std::to_string(bulk) + "\n");
            auto got = co_await readAll(**down.tunnel, bulk);
            if (got.data.size() != bulk || got.data != pattern(0, bulk)) {
                out += "download: " + std::to_string(got.data.size()) + " bytes, " +
                       (got.data == pattern(0, got.data.size()) ? "intact" : "corrupt") + "\n";
            }
            (*down.tunnel)->close();

            auto up = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!up.tunnel) {
                co_return "up: " + up.tunnel.error().Error();
            }
            const std::string body = pattern(0, bulk);
            co_await send(**up.tunnel, "sink " + std::to_string(bulk) + "\n");
            co_await send(**up.tunnel, body);
            const std::string want = "got " + std::to_string(bulk) + "\n";
            auto answer = co_await vkch::testing::readN(**up.tunnel, want.size());
            if (answer != want) {
                out += "upload: '" + answer + "'\n";
            }
            (*up.tunnel)->close();

            // The stalled tunnel kept its bytes: all of them arrive, in order.
            auto late = co_await readAll(**stalled.tunnel, bulk);
            if (late.data.size() != bulk || late.data != pattern(0, bulk)) {
                out += "stalled tunnel: " + std::to_string(late.data.size()) + " bytes, " +
                       (late.data == pattern(0, late.data.size()) ? "intact" : "corrupt") + "\n";
            }
            (*stalled.tunnel)->close();
            s->close();
            co_return out;
        }(f, origin.port()),
        120s);
    EXPECT_EQ(failures, "");
}

// The front's graceful stop (GOAWAY): the session takes no new tunnel and says so as "not
// taken", the tunnel it carries goes on to its end, and then the session ends.
TEST_P(H2Fronts, GoawayDrainsTheSession) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    // nghttpx stops gracefully on SIGQUIT, haproxy on SIGUSR1.
    const int stop = GetParam().kind == Kind::nghttpx ? SIGQUIT : SIGUSR1;
    auto failures =
        run([](Front& fr, std::uint16_t target, int sig) -> asio::awaitable<std::string> {
            auto s = co_await session(fr.front->port());
            if (!s) {
                co_return "no h2 session";
            }
            bool endedSeen = false;
            s->onEnded([&endedSeen] { endedSeen = true; });
            const auto u = fr.upstream();
            auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!r.tunnel) {
                co_return "open: " + r.tunnel.error().Error();
            }
            std::string out;
            co_await send(**r.tunnel, "echo\none");
            co_await vkch::testing::readN(**r.tunnel, 3);
            fr.front->signal(sig);
            if (!co_await until([&] { return !s->canTake(); })) {
                co_return "no GOAWAY came";
            }
            auto late = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!late.notTaken) {
                out += "a tunnel after GOAWAY was not marked as not taken\n";
            }
            co_await send(**r.tunnel, "two");
            if (co_await vkch::testing::readN(**r.tunnel, 3) != "two") {
                out += "the running tunnel broke at GOAWAY\n";
            }
            if (s->ended()) {
                out += "the session ended with a tunnel on it\n";
            }
            (*r.tunnel)->close();
            if (!co_await until([&] { return endedSeen; })) {
                out += "the session did not end after its last tunnel\n";
            }
            co_return out;
        }(f, origin.port(), stop));
    EXPECT_EQ(failures, "");
}

// An upstream that dies with tunnels open ends them at once; one that stops answering is
// found out by PING within the limits and ends them too.
TEST_P(H2Fronts, LostSessionEndsItsTunnels) {
    for (const int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "frozen");
        Front f(GetParam().kind);
        ASSERT_FALSE(f.why) << *f.why;
        H2Limits lim;
        lim.pingAfter = 300ms;
        lim.pingTimeout = 700ms;
        auto failures = run([](Front& fr, std::uint16_t target, int signo,
                               H2Limits l) -> asio::awaitable<std::string> {
            auto s = co_await session(fr.front->port(), l);
            if (!s) {
                co_return "no h2 session";
            }
            const auto u = fr.upstream();
            std::vector<ConnPtr> tunnels;
            for (int i = 0; i < 2; ++i) {
                auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
                if (!r.tunnel) {
                    co_return "open: " + r.tunnel.error().Error();
                }
                co_await send(**r.tunnel, "echo\n");
                tunnels.push_back(*r.tunnel);
            }
            fr.front->signal(signo);
            const auto before = Clock::now();
            std::string out;
            for (auto& t : tunnels) {
                auto all = co_await readAll(*t);
                if (all.ec == asio::error::eof || !all.ec) {
                    out += "a tunnel ended as if in order\n";
                }
            }
            const auto took = Clock::now() - before;
            if (took > 5s) {
                out += "the tunnels took " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms to end\n";
            }
            if (!s->ended()) {
                out += "the session did not end\n";
            }
            if (signo == SIGSTOP) {
                fr.front->signal(SIGCONT);
            }
            co_return out;
        }(f, origin.port(), sig, lim));
        EXPECT_EQ(failures, "");
    }
}

// Through the Dialer: a burst of tunnels waits for the one session the first of them opens
// instead of opening one each; what it carries is told; a wrong login fails its tunnels
// alone and warms nothing; an upstream change closes the session and its tunnels at once.
TEST_P(H2Fronts, TheDialerPutsABurstOnOneSession) {
    Front f(GetParam().kind);
    ASSERT_FALSE(f.why) << *f.why;
    Dialer d;
    auto burst = run(dialMany(d, f.upstream(), origin.port(), 16));
    EXPECT_EQ(burst.errors, "");
    EXPECT_EQ(burst.tunnels.size(), 16u);
    EXPECT_EQ(described(d.Http2()), "h2, 16 tunnels on 1");
    EXPECT_EQ(f.connections(), 1);

    // Another burst while the first is open: still the one connection.
    auto more = run(dialMany(d, f.upstream(), origin.port(), 8));
    EXPECT_EQ(more.errors, "");
    EXPECT_EQ(described(d.Http2()), "h2, 24 tunnels on 1");
    EXPECT_EQ(f.connections(), 1);
    for (auto& t : more.tunnels) {
        t->close();
    }
    EXPECT_TRUE(run(until([&] { return d.Http2().tunnels == 16; }))) << described(d.Http2());

    // Settings changed: the session and every tunnel on it end at once.
    d.DropSpares();
    const auto ended = run([](std::vector<ConnPtr> ts) -> asio::awaitable<int> {
        int n = 0;
        for (auto& t : ts) {
            auto r = co_await readAll(*t);
            n += r.ec ? 1 : 0;
        }
        co_return n;
    }(burst.tunnels));
    EXPECT_EQ(ended, 16);
    EXPECT_TRUE(run(until([&] { return f.connections() == 0; }))) << f.connections();
    EXPECT_EQ(described(d.Http2()), "unknown, 0 tunnels on 0");

    // A wrong login: each tunnel hears it, on one session, and nothing is warmed for it.
    auto wrong = run(dialMany(d, f.upstream(user, "wrong"), origin.port(), 3));
    EXPECT_EQ(wrong.errors,
              "auth: upstream HTTP proxy rejected the username or password\n"
              "auth: upstream HTTP proxy rejected the username or password\n"
              "auth: upstream HTTP proxy rejected the username or password\n");
    run(pause(300ms));
    EXPECT_EQ(f.connections(), 1);
    d.DropSpares();
}

INSTANTIATE_TEST_SUITE_P(Fronts, H2Fronts,
                         ::testing::Values(FrontKind{"nghttpx", Kind::nghttpx},
                                           FrontKind{"haproxy", Kind::haproxy}),
                         [](const auto& p) { return std::string(p.param.name); });

// The upstream's limit on streams at once: the session says it is full, and has room again
// once a tunnel ends.
TEST(H2Session, RespectsTheStreamLimit) {
    if (auto why = Front::unavailable(Kind::nghttpx)) {
        GTEST_SKIP() << *why;
    }
    Front f(Kind::nghttpx, {"--frontend-http2-max-concurrent-streams=2"});
    ASSERT_FALSE(f.why) << *f.why;
    asio::io_context io;
    Origin origin(io);
    auto failures = vkch::testing::runTask(
        io, [](Front& fr, std::uint16_t target) -> asio::awaitable<std::string> {
            auto s = co_await session(fr.front->port());
            if (!s) {
                co_return "no h2 session";
            }
            const auto u = fr.upstream();
            std::vector<ConnPtr> tunnels;
            for (int i = 0; i < 2; ++i) {
                auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
                if (!r.tunnel) {
                    co_return "open: " + r.tunnel.error().Error();
                }
                tunnels.push_back(*r.tunnel);
            }
            std::string out;
            if (s->canTake()) {
                out += "room for a third stream\n";
            }
            tunnels[0]->close();
            if (!co_await until([&] { return s->canTake(); })) {
                out += "no room after a tunnel ended\n";
            }
            s->close();
            co_return out;
        }(f, origin.port()));
    EXPECT_EQ(failures, "");
}

// Closing the session (the settings changed) ends every tunnel on it at once.
TEST(H2Session, CloseEndsEveryTunnel) {
    if (auto why = Front::unavailable(Kind::nghttpx)) {
        GTEST_SKIP() << *why;
    }
    Front f(Kind::nghttpx);
    ASSERT_FALSE(f.why) << *f.why;
    asio::io_context io;
    Origin origin(io);
    auto failures = vkch::testing::runTask(
        io, [](Front& fr, std::uint16_t target) -> asio::awaitable<std::string> {
            auto s = co_await session(fr.front->port());
            if (!s) {
                co_return "no h2 session";
            }
            const auto u = fr.upstream();
            std::vector<ConnPtr> tunnels;
            for (int i = 0; i < 3; ++i) {
                auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
                if (!r.tunnel) {
                    co_return "open: " + r.tunnel.error().Error();
                }
                co_await send(**r.tunnel, "echo\n");
                tunnels.push_back(*r.tunnel);
            }
            s->close();
            std::string out;
            for (auto& t : tunnels) {
                auto all = co_await readAll(*t);
                if (!all.ec || all.ec == asio::error::eof) {
                    out += "a tunnel went on or ended in order\n";
                }
                if (co_await send(*t, "x")) {
                    out += "a write succeeded after the session closed\n";
                }
            }
            auto late = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
            if (!late.notTaken) {
                out += "a closed session took a tunnel\n";
            }
            if (!co_await until([&] { return fr.connections() == 0; })) {
                out += "the connection stayed open\n";
            }
            co_return out;
        }(f, origin.port()));
    EXPECT_EQ(failures, "");
}

// Through the Dialer, where the front chooses no "h2": the new connection carries its tunnel
// over HTTP/1.1, the upstream is remembered as such, and the next tunnels go as before.
TEST(H2Fallback, TheDialerKeepsHttp11WhereTheFrontChoosesIt) {
    if (auto why = Front::unavailable(Kind::stunnel)) {
        GTEST_SKIP() << *why;
    }
    Front f(Kind::stunnel);
    ASSERT_FALSE(f.why) << *f.why;
    asio::io_context io;
    Origin origin(io);
    Dialer d;
    auto first = vkch::testing::runTask(io, dialMany(d, f.upstream(), origin.port(), 1), 60s);
    EXPECT_EQ(first.errors, "");
    EXPECT_EQ(described(d.Http2()), "http/1.1, 0 tunnels on 0");
    auto next = vkch::testing::runTask(io, dialMany(d, f.upstream(), origin.port(), 4), 60s);
    EXPECT_EQ(next.errors, "");
    EXPECT_EQ(next.tunnels.size(), 4u);
    EXPECT_EQ(described(d.Http2()), "http/1.1, 0 tunnels on 0");
    d.DropSpares();
}

// Where the front does not choose "h2" the caller gets a TLS connection that speaks
// HTTP/1.1 CONNECT exactly as before: stunnel offers no ALPN at all, and nghttpx picks
// "http/1.1" for a client that offers nothing. Each such tunnel is a TCP connection of its
// own, where HTTP/2 tunnels share one.
TEST(H2Fallback, Http11WhereTheFrontChoosesNoH2) {
    for (auto kind : {Kind::stunnel, Kind::nghttpx, Kind::squid}) {
        if (auto why = UpstreamPeer::unavailable(kind)) {
            GTEST_SKIP() << *why;
        }
    }
    TempDir dir;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok && pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) << pki.err;
    UpstreamPeer squid(Kind::squid, {.user = user, .pass = pass});
    ASSERT_TRUE(squid.ready()) << squid.log();
    const vkch::testing::PeerOptions opts{
        .backend = squid.port(), .cert = pki.cert("good"), .key = pki.key("good")};
    UpstreamPeer stunnel(Kind::stunnel, opts);
    UpstreamPeer nghttpx(Kind::nghttpx, opts);
    ASSERT_TRUE(stunnel.ready()) << stunnel.log();
    ASSERT_TRUE(nghttpx.ready()) << nghttpx.log();
    ScopedEnv roots("SSL_CERT_FILE", pki.ca().string());
    ScopedEnv noDir("SSL_CERT_DIR", dir.str());
    asio::io_context io;
    Origin origin(io);
    struct Case {
        const char* name;
        std::uint16_t port;
        Alpn offer;
        AppProtocol want;
    };
    const Case cases[] = {
        {"stunnel, h2 offered", stunnel.port(), Alpn::h2OrHttp11, AppProtocol::unnamed},
        {"nghttpx, nothing offered", nghttpx.port(), Alpn::none, AppProtocol::unnamed},
        {"nghttpx, h2 offered", nghttpx.port(), Alpn::h2OrHttp11, AppProtocol::h2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = vkch::testing::runTask(
            io, [](Case cc, std::uint16_t target) -> asio::awaitable<std::string> {
                auto tls = co_await dialTls(cc.port, cc.offer);
                if (!tls) {
                    co_return "TLS failed";
                }
                if (chosenProtocol(*tls) != cc.want) {
                    co_return "chose " + std::to_string(static_cast<int>(chosenProtocol(*tls)));
                }
                if (cc.want == AppProtocol::h2) {
                    tls->close();
                    co_return "pong";
                }
                const Upstream u{"https", "127.0.0.1", cc.port, user, pass};
                auto t = co_await httpConnect(tls, u, "127.0.0.1", target);
                if (!t) {
                    co_return "CONNECT: " + t.error().Error();
                }
                co_await send(**t, "echo\npong");
                auto pong = co_await vkch::testing::readN(**t, 4);
                (*t)->close();
                co_return pong;
            }(c, origin.port()));
        EXPECT_EQ(got, "pong");
    }

    auto connections = [](std::uint16_t port) {
        auto r = vkch::testing::run(
            {"ss", "-tnH", "state", "established", "dport = :" + std::to_string(port)});
        return static_cast<int>(vkch::testing::lines(r.out).size());
    };
    auto held = vkch::testing::runTask(
        io,
        [](std::uint16_t h1, std::uint16_t h2,
           std::uint16_t target) -> asio::awaitable<std::vector<ConnPtr>> {
            std::vector<ConnPtr> out;
            const Upstream u{"https", "127.0.0.1", h1, user, pass};
            auto s = co_await session(h2);
            for (int i = 0; i < 4 && s; ++i) {
                auto tls = co_await dialTls(h1, Alpn::h2OrHttp11);
                if (!tls) {
                    break;
                }
                auto t = co_await httpConnect(tls, u, "127.0.0.1", target);
                auto r = co_await s->open(u, "127.0.0.1", target, Clock::now() + 10s);
                if (t && r.tunnel) {
                    out.push_back(*t);
                    out.push_back(*r.tunnel);
                }
            }
            co_return out;
        }(stunnel.port(), nghttpx.port(), origin.port()));
    EXPECT_EQ(held.size(), 8u);
    EXPECT_EQ(connections(stunnel.port()), 4);
    EXPECT_EQ(connections(nghttpx.port()), 1);
    for (auto& t : held) {
        t->close();
    }
}

}  // namespace
}  // namespace vkch::upstream
