#include <gtest/gtest.h>

#include "net/socks_wire.hpp"
#include "printers.hpp"
#include "run_task.hpp"
#include "script.hpp"
#include "testsupport.hpp"
#include "upstream/dial.hpp"
#include "upstream/handshake.hpp"
#include "upstream/testing.hpp"
#include "upstream/tls.hpp"
#include "upstream_peers.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using net::tcp;
using net::TcpConn;
using vkch::testing::have;
using vkch::testing::Process;
using vkch::testing::ScopedEnv;
using vkch::testing::TempDir;
using vkch::testing::TestPki;
using vkch::testing::UpstreamPeer;
using Kind = UpstreamPeer::Kind;

Upstream up(const char* type, std::uint16_t port, std::string user = "", std::string pass = "",
            const char* host = "127.0.0.1") {
    return Upstream{type, host, port, std::move(user), std::move(pass)};
}

struct Tunnel {
    std::optional<UpstreamError> err;
    std::string got;
};

// Opens a tunnel to the origin through u, sends "ping" and reads the origin's "pong".
asio::awaitable<Tunnel> tunnel(Dialer& d, Upstream u, std::uint16_t target) {
    auto r = co_await d.DialTCP(u, Clock::now() + 20s, "127.0.0.1", target);
    Tunnel t;
    if (!r) {
        t.err = r.error();
        co_return t;
    }
    co_await asio::async_write(**r, asio::buffer(std::string("ping")), util::useTuple);
    t.got = co_await vkch::testing::readN(**r, 4);
    (*r)->close();
    co_return t;
}

/// A port on which nothing listens.
std::uint16_t closedPort() { return vkch::testing::freePort(); }

class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        // Short enough that a proxy which swallows pipelined bytes costs a second, not 20.
        DialSettings s;
        s.handshakeTimeout = 1500ms;
        // These tests look at each dial's own connections; spares have their test below.
        s.spares.most = 0;
        dialer = std::make_shared<Dialer>(s);
    }

    Tunnel tunnelTo(Upstream u, std::uint16_t target) {
        return vkch::testing::runTask(io, tunnel(*dialer, std::move(u), target));
    }
    Tunnel tunnelToOrigin(Upstream u) { return tunnelTo(std::move(u), origin.port()); }

    std::shared_ptr<Dialer> dialer;
    asio::io_context io;
    // The destination behind every proxy: answers "ping" with "pong", once per connection.
    vkch::testing::ScriptPeer origin{
        io, std::vector<std::vector<vkch::testing::Step>>(16, {{"ping", "pong"}})};
};

TEST_F(Peers, MicrosocksRefusesPipeliningAndTunnelsStepByStep) {
    if (auto why = UpstreamPeer::unavailable(Kind::microsocks)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer proxy(Kind::microsocks, {.user = "alice", .pass = "s3cret"});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    const auto u = up("socks5", proxy.port(), "alice", "s3cret");
    ASSERT_TRUE((dialer->settings.pipelining && !TestSeam::pipelining(*dialer).refused(u.addr())));

    // microsocks drops bytes sent ahead of its greeting reply: the pipelined attempt
    // fails, and the step-by-step retry opens the tunnel.
    auto first = tunnelToOrigin(u);
    EXPECT_EQ(first.err, std::nullopt);
    EXPECT_EQ(first.got, "pong");
    EXPECT_FALSE((dialer->settings.pipelining && !TestSeam::pipelining(*dialer).refused(u.addr())));

    auto second = tunnelToOrigin(u);
    EXPECT_EQ(second.err, std::nullopt);
    EXPECT_EQ(second.got, "pong");
}

TEST_F(Peers, DantePipelinesWithLogin) {
    if (auto why = UpstreamPeer::unavailable(Kind::dante)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer dante(Kind::dante);
    ASSERT_TRUE(dante.ready()) << dante.log();
    const auto u = up("socks5", dante.port(), dante.user(), dante.pass());
    // Dante checks passwords slowly on a loaded machine; it must not look like a pipelining
    // failure.
    dialer->settings.handshakeTimeout = 15s;
    dialer->settings.pipelineFloor = 15s;

    for (int i = 0; i < 2; ++i) {
        auto t = tunnelToOrigin(u);
        EXPECT_EQ(t.err, std::nullopt);
        EXPECT_EQ(t.got, "pong");
    }
    EXPECT_TRUE((dialer->settings.pipelining && !TestSeam::pipelining(*dialer).refused(u.addr())))
        << "dante copes with pipelining";

    // The UDP relay asks for an association step by step and uses the bound address.
    auto assoc = vkch::testing::runTask(
        io, [](Dialer& dd, Upstream uu) -> asio::awaitable<Result<net::SocksAddr>> {
            auto a = co_await dd.Associate(uu, Clock::now() + 10s);
            if (!a) {
                co_return a.error();
            }
            a->ctl->close();
            co_return a->bound;
        }(*dialer, u));
    ASSERT_TRUE(assoc) << assoc.error().Error();
    EXPECT_EQ(assoc->Host, "127.0.0.1");
    EXPECT_GT(assoc->Port, 0);
}

// The SOCKS5 servers users run refuse the same things the same way, and each refusal
// reaches the caller by its code.
struct SocksServer {
    const char* name;
    Kind kind;
    // How long a handshake may take: dante checks passwords slowly on a loaded machine.
    Clock::duration patience;
};

class SocksServerFailures : public Peers, public ::testing::WithParamInterface<SocksServer> {};

TEST_P(SocksServerFailures, ReachTheCallerByCode) {
    const auto& server = GetParam();
    if (auto why = UpstreamPeer::unavailable(server.kind)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer proxy(server.kind, {.user = "alice", .pass = "s3cret"});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    dialer->settings.handshakeTimeout = server.patience;
    dialer->settings.pipelineFloor = server.patience;
    const auto port = proxy.port();
    const auto u = up("socks5", port, proxy.user(), proxy.pass());

    const UpstreamError badLogin{ErrorCode::auth,
                                 "upstream SOCKS5 proxy rejected the username or password"};
    const UpstreamError needsLogin{ErrorCode::auth,
                                   "upstream SOCKS5 proxy requires a username and password"};
    const UpstreamError refused{ErrorCode::target, "upstream: connection refused by target", 5};
    struct Case {
        const char* name;
        Upstream u;
        std::uint16_t target;
        UpstreamError want;
    };
    const Case cases[] = {
        {"wrong password", up("socks5", port, proxy.user(), "wrong"), origin.port(), badLogin},
        {"no login", up("socks5", port), origin.port(), needsLogin},
        {"closed target", u, closedPort(), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnelTo(c.u, c.target).err, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SocksServerFailures,
                         ::testing::Values(SocksServer{"microsocks", Kind::microsocks, 1500ms},
                                           SocksServer{"dante", Kind::dante, 15s}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Peers, TinyproxyWithBasicAuth) {
    if (auto why = UpstreamPeer::unavailable(Kind::tinyproxy)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer proxy(Kind::tinyproxy, {.maxClients = 20});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    const auto port = proxy.port();

    auto ok = tunnelToOrigin(up("http", port, "bob", "pa55word"));
    EXPECT_EQ(ok.err, std::nullopt);
    EXPECT_EQ(ok.got, "pong");

    auto noLogin = tunnelToOrigin(up("http", port));
    EXPECT_EQ(
        noLogin.err,
        (UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"}));
    // tinyproxy answers a wrong login with 401 rather than 407; only 407 means a rejected
    // proxy login, so this is reported as the proxy's answer.
    auto wrong = tunnelToOrigin(up("http", port, "bob", "wrong"));
    EXPECT_EQ(wrong.err, (UpstreamError{ErrorCode::target, "upstream HTTP proxy answered 401"}));
    auto refused = tunnelTo(up("http", port, "bob", "pa55word"), closedPort());
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err->Code, ErrorCode::target);
    EXPECT_EQ(refused.err->Msg.rfind("upstream HTTP proxy answered 5", 0), 0u) << refused.err->Msg;
}

// Half-closing a TLS connection must end our data in order (closure alert, then the end of
// TCP): a strict peer takes a bare end of TCP as a cut and drops what it got, while after the
// alert it passes everything on, and its answer still flows back to us.
TEST_F(Peers, TlsHalfCloseLetsTheAnswerArrive) {
    if (!have("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir dir;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok && pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) << pki.err;
    const auto script = vkch::testing::testsDir() / "upstream" / "tls_answer_at_end.py";
    Process peer({"python3", script.string(), pki.cert("good").string(), pki.key("good").string()});
    ASSERT_TRUE(
        vkch::testing::eventually([&] { return peer.out().find('\n') != std::string::npos; }, 20s))
        << peer.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.out()));
    ScopedEnv roots("SSL_CERT_FILE", pki.ca().string());
    ScopedEnv noDir("SSL_CERT_DIR", dir.str());
    for (std::size_t size : {std::size_t{10}, std::size_t{300 * 1024}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string msg(size, 'w');
        msg.back() = '!';
        auto got = vkch::testing::runTask(
            io, [](std::uint16_t p, std::string m) -> asio::awaitable<std::string> {
                tcp::socket s(co_await asio::this_coro::executor);
                const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), p);
                auto [cec] = co_await s.async_connect(ep, util::useTuple);
                if (cec) {
                    co_return "connect failed: " + cec.message();
                }
                ConnPtr plain = std::make_shared<TcpConn>(std::move(s));
                std::string name = "localhost";
                auto tls = co_await tlsClientHandshake(std::move(plain), std::move(name),
                                                       Clock::now() + 20s);
                if (!tls) {
                    co_return "handshake failed";
                }
                ConnPtr c = std::move(*tls);
                auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(m), util::useTuple);
                if (wec) {
                    co_return "write failed: " + wec.message();
                }
                c->closeWrite();
                std::string out;
                char buf[16384];
                for (;;) {
                    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), util::useTuple);
                    out.append(buf, n);
                    if (ec) {
                        c->close();
                        co_return ec == asio::error::eof ? out : out + " then " + ec.message();
                    }
                }
            }(port, msg));
        EXPECT_TRUE(got == msg) << got.size() << " bytes: " << got.substr(0, 40) << " ... "
                                << got.substr(got.size() > 80 ? got.size() - 80 : 0);
    }
}

TEST_F(Peers, HttpsThroughStunnel) {
    for (auto kind : {Kind::stunnel, Kind::tinyproxy}) {
        if (auto why = UpstreamPeer::unavailable(kind)) {
            GTEST_SKIP() << *why;
        }
    }
    if (!have("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir dir;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok && pki.leaf("good", "DNS:localhost,IP:127.0.0.1") &&
                pki.leaf("wrongname", "DNS:other.example") &&
                pki.selfSigned("self", "DNS:localhost,IP:127.0.0.1"))
        << pki.err;
    UpstreamPeer proxy(Kind::tinyproxy, {.maxClients = 20});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    auto front = [&](const std::string& cert) {
        return std::make_unique<UpstreamPeer>(
            Kind::stunnel,
            vkch::testing::PeerOptions{
                .backend = proxy.port(), .cert = pki.cert(cert), .key = pki.key(cert)});
    };
    auto goodFront = front("good");
    auto wrongFront = front("wrongname");
    auto selfFront = front("self");
    for (const auto* f : {goodFront.get(), wrongFront.get(), selfFront.get()}) {
        ASSERT_TRUE(f->ready()) << f->log();
    }
    const auto good = goodFront->port();
    const auto wrong = wrongFront->port();
    const auto self = selfFront->port();

    const UpstreamError tlsErr{ErrorCode::protocol, "TLS handshake with upstream proxy failed"};
    const std::string ca = pki.ca().string();
    struct Case {
        const char* name;
        std::optional<std::string> roots;  // SSL_CERT_FILE; nothing: the system's roots
        Upstream u;
        std::optional<UpstreamError> want;
    };
    const Case cases[] = {
        {"ip address in the certificate", ca, up("https", good, "bob", "pa55word"), std::nullopt},
        {"name in the certificate", ca, up("https", good, "bob", "pa55word", "localhost"),
         std::nullopt},
        {"no login over tls", ca, up("https", good),
         UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"}},
        {"test ca not trusted", std::nullopt, up("https", good, "bob", "pa55word"), tlsErr},
        {"certificate for another name", ca, up("https", wrong, "bob", "pa55word", "localhost"),
         tlsErr},
        {"self-signed", ca, up("https", self, "bob", "pa55word", "localhost"), tlsErr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv roots("SSL_CERT_FILE", c.roots);
        ScopedEnv noDir("SSL_CERT_DIR",
                        c.roots ? std::optional<std::string>(dir.str()) : std::nullopt);
        auto t = tunnelToOrigin(c.u);
        EXPECT_EQ(t.err, c.want);
        if (!c.want) {
            EXPECT_EQ(t.got, "pong");
        }
    }
}

// A new connection to a server we spoke to before resumes the session it handed out, so it
// skips the key exchange and the certificate checks; a session serves only the server name
// and port it came from, a TLS 1.3 ticket is used once, and sessions proved under other
// trusted roots are not resumed.
TEST_F(Peers, ResumesTlsSessionsPerServer) {
    if (!have("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir dir;
    TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok && pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) << pki.err;
    const auto script = vkch::testing::testsDir() / "upstream" / "tls_resume_peer.py";
    auto server = [&](const char* version) {
        auto p = std::make_unique<Process>(
            std::vector<std::string>{"python3", script.string(), pki.cert("good").string(),
                                     pki.key("good").string(), version});
        EXPECT_TRUE(vkch::testing::eventually(
            [&] { return p->out().find('\n') != std::string::npos; }, 20s))
            << p->err();
        return p;
    };
    auto tls13 = server("tls1.3");
    auto other13 = server("tls1.3");
    auto tls12 = server("tls1.2");
    auto portOf = [](const Process& p) { return static_cast<std::uint16_t>(std::stoi(p.out())); };
    // What the server says about our session: "full", "reused", or why there was none.
    auto hello = [&](std::uint16_t port) {
        return vkch::testing::runTask(io, [](std::uint16_t p) -> asio::awaitable<std::string> {
            auto plain = co_await vkch::testing::connectLoopback(p);
            auto tls = co_await tlsClientHandshake(plain, "localhost", Clock::now() + 10s);
            if (!tls) {
                co_return "handshake failed";
            }
            std::string line;
            char c = 0;
            while (line.size() < 16) {
                auto [ec, n] =
                    co_await (*tls)->async_read_some(asio::buffer(&c, 1), util::useTuple);
                if (ec || c == '\n') {
                    break;
                }
                line += c;
            }
            (*tls)->close();
            co_return line;
        }(port));
    };
    std::optional<ScopedEnv> roots(std::in_place, "SSL_CERT_FILE", pki.ca().string());
    std::optional<ScopedEnv> noDir(std::in_place, "SSL_CERT_DIR", dir.str());
    const auto a = portOf(*tls13);
    const auto b = portOf(*other13);
    const auto c = portOf(*tls12);
    struct Step {
        const char* name;
        std::uint16_t port;
        const char* want;
    };
    const Step steps[] = {
        {"first to a", a, "full"},
        {"second to a", a, "reused"},
        {"first to another port", b, "full"},
        {"second to it", b, "reused"},
        {"a again, a ticket of its own", a, "reused"},
        {"tls 1.2 first", c, "full"},
        {"tls 1.2 second", c, "reused"},
        {"tls 1.2 session serves again", c, "reused"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        EXPECT_EQ(hello(st.port), st.want);
    }
    // New roots: the sessions proved under the old ones go with them.
    noDir.reset();
    noDir.emplace("SSL_CERT_DIR", (dir.path() / "elsewhere").string());
    EXPECT_EQ(hello(a), "full");
    EXPECT_EQ(hello(a), "reused");
    // Roots that do not trust the server: no kept session lets the handshake pass.
    roots.reset();
    EXPECT_EQ(hello(a), "handshake failed");
}

// A test certificate authority, tinyproxy with Basic auth, and stunnel in front of it with
// a certificate for 127.0.0.1; why not, when something is missing.
struct TlsFront {
    TlsFront() : pki(dir.path()) {
        if (!pki.ok || !pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) {
            why = "no test certificates: " + pki.err;
            return;
        }
        proxy = std::make_unique<UpstreamPeer>(Kind::tinyproxy);
        front = std::make_unique<UpstreamPeer>(
            Kind::stunnel,
            vkch::testing::PeerOptions{
                .backend = proxy->port(), .cert = pki.cert("good"), .key = pki.key("good")});
        if (!proxy->ready() || !front->ready()) {
            why = proxy->log() + front->log();
        }
    }
    static std::optional<std::string> unavailable() {
        for (auto kind : {Kind::stunnel, Kind::tinyproxy}) {
            if (auto why = UpstreamPeer::unavailable(kind)) {
                return why;
            }
        }
        if (!have("openssl")) {
            return "openssl is not installed";
        }
        return std::nullopt;
    }

    TempDir dir;
    TestPki pki;
    std::unique_ptr<UpstreamPeer> proxy;
    std::unique_ptr<UpstreamPeer> front;
    std::optional<std::string> why;
};

// Tunnels ride on spares through what users run: microsocks with a login (it drops bytes
// sent ahead of its answers, so its spares greet step by step), tinyproxy with Basic auth,
// and tinyproxy behind a TLS front.
TEST_F(Peers, TunnelsGoThroughSpares) {
    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case& c : {Case{"microsocks", Kind::microsocks}, Case{"tinyproxy", Kind::tinyproxy},
                          Case{"stunnel", Kind::stunnel}}) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> skip =
            c.kind == Kind::stunnel ? TlsFront::unavailable() : UpstreamPeer::unavailable(c.kind);
        if (skip) {
            std::cout << "skipped " << c.name << ": " << *skip << "\n";
            continue;
        }
        std::unique_ptr<UpstreamPeer> peer;
        std::unique_ptr<TlsFront> tls;
        std::optional<ScopedEnv> roots;
        std::optional<ScopedEnv> noDir;
        Upstream u;
        if (c.kind == Kind::stunnel) {
            tls = std::make_unique<TlsFront>();
            ASSERT_FALSE(tls->why) << *tls->why;
            roots.emplace("SSL_CERT_FILE", tls->pki.ca().string());
            noDir.emplace("SSL_CERT_DIR", tls->dir.str());
            u = up("https", tls->front->port(), "bob", "pa55word");
        } else {
            peer = std::make_unique<UpstreamPeer>(c.kind);
            ASSERT_TRUE(peer->ready()) << peer->log();
            u = up(c.kind == Kind::microsocks ? "socks5" : "http", peer->port(), peer->user(),
                   peer->pass());
        }
        SetUp();
        dialer->settings.spares.most = 4;

        auto first = tunnelToOrigin(u);
        ASSERT_EQ(first.err, std::nullopt);
        ASSERT_TRUE(
            vkch::testing::runUntil(io, [&] { return TestSeam::sparesReady(*dialer) >= 1; }));
        for (int i = 0; i < 2; ++i) {
            auto t = tunnelToOrigin(u);
            EXPECT_EQ(t.err, std::nullopt);
            EXPECT_EQ(t.got, "pong");
            ASSERT_TRUE(
                vkch::testing::runUntil(io, [&] { return TestSeam::sparesReady(*dialer) >= 1; }));
        }
        EXPECT_EQ(TestSeam::tunnelsOverSpares(*dialer), 2u);
        dialer->DropSpares();
    }
}

// A TLS 1.3 server sends session tickets once the handshake is done, and they reach a
// spare before any tunnel does: they must not count as the far side speaking, and taking
// them in must leave the connection fit for its request.
TEST_F(Peers, SessionTicketsLeaveATlsSpareQuiet) {
    if (auto why = TlsFront::unavailable()) {
        GTEST_SKIP() << *why;
    }
    TlsFront tls;
    ASSERT_FALSE(tls.why) << *tls.why;
    ScopedEnv roots("SSL_CERT_FILE", tls.pki.ca().string());
    ScopedEnv noDir("SSL_CERT_DIR", tls.dir.str());
    const auto u = up("https", tls.front->port(), "bob", "pa55word");
    auto got = vkch::testing::runTask(
        io, [](Dialer& d, Upstream uu, std::uint16_t target) -> asio::awaitable<std::string> {
            auto c = co_await TestSeam::openProxy(d, uu, Clock::now() + 20s);
            if (!c) {
                co_return "dial failed: " + c.error().Error();
            }
            ConnPtr conn = *c;
            asio::steady_timer wait(co_await asio::this_coro::executor);
            const auto until = Clock::now() + 10s;
            while (conn->tcpSocket()->available() == 0 && Clock::now() < until) {
                wait.expires_after(5ms);
                co_await wait.async_wait(util::useTuple);
            }
            if (conn->tcpSocket()->available() == 0) {
                co_return "no session tickets came";
            }
            if (!conn->peerQuiet()) {
                co_return "tickets taken for the peer speaking";
            }
            conn->setDeadline(Clock::now() + 10s);
            auto steps = stepsFor(uu, Stage::connected, Stage::open,
                                  Ask{net::socks::cmdConnect, "127.0.0.1", target}, false);
            auto shaken = co_await shakeHands(conn, *steps, false);
            if (!shaken.result) {
                co_return "CONNECT failed: " + shaken.result.error().Error();
            }
            auto t = shaken.result->conn;
            co_await asio::async_write(*t, asio::buffer(std::string("ping")), util::useTuple);
            auto pong = co_await vkch::testing::readN(*t, 4);
            t->close();
            co_return pong;
        }(*dialer, u, origin.port()));
    EXPECT_EQ(got, "pong");
}

}  // namespace
}  // namespace vkch::upstream
