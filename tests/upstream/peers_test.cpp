#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/socks_wire.hpp"
#include "testsupport.hpp"
#include "upstream/dial.hpp"
#include "upstream/fake_upstream.hpp"
#include "upstream/socks_client.hpp"
#include "upstream/tls.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using vkch::testing::Dante;
using vkch::testing::Process;
using vkch::testing::TempDir;

bool have(const char* program) {
    return vkch::testing::run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// Starts a peer and waits until it accepts on port; the Process stops it at scope end.
std::unique_ptr<Process> startPeer(const std::vector<std::string>& argv, std::uint16_t port) {
    auto p = std::make_unique<Process>(argv);
    if (!vkch::testing::waitForPort(port, 20s)) {
        ADD_FAILURE() << argv[0] << " did not start: " << p->err() << p->out();
    }
    return p;
}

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
    t.got = co_await fake::readN(**r, 4);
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
        dialer = std::make_shared<Dialer>(s);
    }

    std::shared_ptr<Dialer> dialer;
    asio::io_context io;
    // The destination behind every proxy: answers "ping" with "pong", once per connection.
    fake::Peer origin{io, std::vector<std::vector<fake::Step>>(8, {{"ping", "pong"}})};
};

TEST_F(Peers, MicrosocksWithLogin) {
    if (!have("microsocks")) {
        GTEST_SKIP() << "microsocks is not installed";
    }
    auto port = vkch::testing::freePort();
    auto proxy = startPeer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                            "alice", "-P", "s3cret"},
                           port);
    const auto u = up("socks5", port, "alice", "s3cret");
    ASSERT_TRUE(dialer->canPipeline(u));

    // microsocks drops bytes sent ahead of its greeting reply: the pipelined attempt
    // fails, and the step-by-step retry opens the tunnel.
    auto first = fake::run(io, tunnel(*dialer, u, origin.port()));
    EXPECT_EQ(first.err, std::nullopt);
    EXPECT_EQ(first.got, "pong");
    EXPECT_FALSE(dialer->canPipeline(u));

    auto second = fake::run(io, tunnel(*dialer, u, origin.port()));
    EXPECT_EQ(second.err, std::nullopt);
    EXPECT_EQ(second.got, "pong");

    struct Case {
        const char* name;
        Upstream u;
        std::uint16_t target;
        UpstreamError want;
    };
    const Case cases[] = {
        {"wrong password",
         up("socks5", port, "alice", "wrong"),
         origin.port(),
         {ErrorCode::auth, "upstream SOCKS5 proxy rejected the username or password"}},
        {"no login",
         up("socks5", port),
         origin.port(),
         {ErrorCode::auth, "upstream SOCKS5 proxy requires a username and password"}},
        {"closed target",
         u,
         closedPort(),
         {ErrorCode::target, "upstream: connection refused by target", 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = fake::run(io, tunnel(*dialer, c.u, c.target));
        EXPECT_EQ(t.err, c.want);
    }
}

TEST_F(Peers, DantePipelinesWithLogin) {
    if (auto why = Dante::unavailable()) {
        GTEST_SKIP() << *why;
    }
    Dante dante;
    ASSERT_TRUE(dante.user.made);
    ASSERT_TRUE(dante.ready) << dante.log();
    const auto port = dante.port;
    const auto& user = dante.user;
    const auto u = up("socks5", port, user.name, user.password);
    // Dante checks passwords slowly on a loaded machine; it must not look like a pipelining
    // failure.
    dialer->settings.handshakeTimeout = 15s;
    dialer->settings.pipelineFloor = 15s;

    for (int i = 0; i < 2; ++i) {
        auto t = fake::run(io, tunnel(*dialer, u, origin.port()));
        EXPECT_EQ(t.err, std::nullopt);
        EXPECT_EQ(t.got, "pong");
    }
    EXPECT_TRUE(dialer->canPipeline(u)) << "dante copes with pipelining";

    struct Case {
        const char* name;
        Upstream u;
        std::uint16_t target;
        UpstreamError want;
    };
    const Case cases[] = {
        {"wrong password",
         up("socks5", port, user.name, "nope"),
         origin.port(),
         {ErrorCode::auth, "upstream SOCKS5 proxy rejected the username or password"}},
        {"no login",
         up("socks5", port),
         origin.port(),
         {ErrorCode::auth, "upstream SOCKS5 proxy requires a username and password"}},
        {"closed target",
         u,
         closedPort(),
         {ErrorCode::target, "upstream: connection refused by target", 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = fake::run(io, tunnel(*dialer, c.u, c.target));
        EXPECT_EQ(t.err, c.want);
    }

    // The UDP relay asks for an association step by step and uses the bound address.
    auto assoc =
        fake::run(io, [](Dialer& dd, Upstream uu) -> asio::awaitable<Result<net::SocksAddr>> {
            auto d = co_await dd.dialProxy(uu, Clock::now() + 10s);
            if (!d) {
                co_return d.error();
            }
            (*d)->setDeadline(Clock::now() + 10s);
            auto r = co_await socksRequest(**d, uu, net::socks::cmdUdpAssociate, "0.0.0.0", 0);
            (*d)->close();
            co_return r;
        }(*dialer, u));
    ASSERT_TRUE(assoc) << assoc.error().Error();
    EXPECT_EQ(assoc->Host, "127.0.0.1");
    EXPECT_GT(assoc->Port, 0);
}

std::string tinyproxyConf(std::uint16_t port) {
    return "Port " + std::to_string(port) +
           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
           "BasicAuth bob pa55word\nLogLevel Critical\n"
           "User nobody\nGroup nogroup\n";
}

TEST_F(Peers, TinyproxyWithBasicAuth) {
    if (!have("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    TempDir dir;
    auto port = vkch::testing::freePort();
    writeFile(dir.path() / "tinyproxy.conf", tinyproxyConf(port));
    auto proxy =
        startPeer({"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, port);

    auto ok = fake::run(io, tunnel(*dialer, up("http", port, "bob", "pa55word"), origin.port()));
    EXPECT_EQ(ok.err, std::nullopt);
    EXPECT_EQ(ok.got, "pong");

    auto noLogin = fake::run(io, tunnel(*dialer, up("http", port), origin.port()));
    EXPECT_EQ(
        noLogin.err,
        (UpstreamError{ErrorCode::auth, "upstream HTTP proxy rejected the username or password"}));
    // tinyproxy answers a wrong login with 401 rather than 407; only 407 means a rejected
    // proxy login, so this is reported as the proxy's answer.
    auto wrong = fake::run(io, tunnel(*dialer, up("http", port, "bob", "wrong"), origin.port()));
    EXPECT_EQ(wrong.err, (UpstreamError{ErrorCode::target, "upstream HTTP proxy answered 401"}));
    auto refused =
        fake::run(io, tunnel(*dialer, up("http", port, "bob", "pa55word"), closedPort()));
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err->Code, ErrorCode::target);
    EXPECT_EQ(refused.err->Msg.rfind("upstream HTTP proxy answered 5", 0), 0u) << refused.err->Msg;
}

// A test CA and server certificates made with the openssl command line.
struct Pki {
    explicit Pki(const std::filesystem::path& d) : dir(d) {
        ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                "-subj '/CN=Test CA'") &&
             leaf("good", "DNS:localhost,IP:127.0.0.1") && leaf("wrongname", "DNS:other.example") &&
             sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
                "-subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'");
    }
    bool sh(const std::string& cmd) {
        auto r = vkch::testing::run({"sh", "-c", "cd '" + dir.string() + "' && " + cmd});
        if (r.status != 0) {
            ADD_FAILURE() << cmd << ": " << r.err;
        }
        return r.status == 0;
    }
    bool leaf(const std::string& name, const std::string& san) {
        return sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                  ".csr -subj '/CN=" + name + "' && printf 'subjectAltName=" + san + "\\n' > " +
                  name + ".ext && openssl x509 -req -in " + name +
                  ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
                  ".pem -extfile " + name + ".ext");
    }
    std::filesystem::path dir;
    bool ok = false;
};

std::unique_ptr<Process> startStunnel(const std::filesystem::path& dir, const std::string& cert,
                                      std::uint16_t port, std::uint16_t backend) {
    auto conf = dir / (cert + "-stunnel.conf");
    writeFile(conf, "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port) +
                        "\nconnect = 127.0.0.1:" + std::to_string(backend) +
                        "\ncert = " + (dir / (cert + ".pem")).string() +
                        "\nkey = " + (dir / (cert + ".key")).string() + "\n");
    return startPeer({"stunnel", conf.string()}, port);
}

// Half-closing a TLS connection must end our data in order (closure alert, then the end of
// TCP): a strict peer takes a bare end of TCP as a cut and drops what it got, while after the
// alert it passes everything on, and its answer still flows back to us.
TEST_F(Peers, TlsHalfCloseLetsTheAnswerArrive) {
    if (!have("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir dir;
    Pki pki(dir.path());
    ASSERT_TRUE(pki.ok);
    const auto script = vkch::testing::testsDir() / "upstream" / "tls_answer_at_end.py";
    Process peer({"python3", script.string(), (dir.path() / "good.pem").string(),
                  (dir.path() / "good.key").string()});
    ASSERT_TRUE(
        vkch::testing::eventually([&] { return peer.out().find('\n') != std::string::npos; }, 20s))
        << peer.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(peer.out()));
    fake::ScopedEnv roots("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str());
    fake::ScopedEnv noDir("SSL_CERT_DIR", dir.str().c_str());
    for (std::size_t size : {std::size_t{10}, std::size_t{300 * 1024}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string msg(size, 'w');
        msg.back() = '!';
        auto got =
            fake::run(io, [](std::uint16_t p, std::string m) -> asio::awaitable<std::string> {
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
    if (!have("stunnel") || !have("tinyproxy") || !have("openssl")) {
        GTEST_SKIP() << "stunnel, tinyproxy or openssl is not installed";
    }
    TempDir dir;
    Pki pki(dir.path());
    ASSERT_TRUE(pki.ok);
    auto backend = vkch::testing::freePort();
    writeFile(dir.path() / "tinyproxy.conf", tinyproxyConf(backend));
    auto proxy =
        startPeer({"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, backend);
    auto good = vkch::testing::freePort();
    auto goodFront = startStunnel(dir.path(), "good", good, backend);
    auto wrong = vkch::testing::freePort();
    auto wrongFront = startStunnel(dir.path(), "wrongname", wrong, backend);
    auto self = vkch::testing::freePort();
    auto selfFront = startStunnel(dir.path(), "self", self, backend);

    const UpstreamError tlsErr{ErrorCode::protocol, "TLS handshake with upstream proxy failed"};
    const std::string ca = (dir.path() / "ca.pem").string();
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
        fake::ScopedEnv roots("SSL_CERT_FILE", c.roots ? c.roots->c_str() : nullptr);
        fake::ScopedEnv noDir("SSL_CERT_DIR", c.roots ? dir.str().c_str() : nullptr);
        auto t = fake::run(io, tunnel(*dialer, c.u, origin.port()));
        EXPECT_EQ(t.err, c.want);
        if (!c.want) {
            EXPECT_EQ(t.got, "pong");
        }
    }
}

}  // namespace
}  // namespace vkch::upstream
