#include "upstream/tls_windows.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "upstream/dial.hpp"
#include "upstream/h2_session.hpp"
#include "upstream/testing.hpp"
#include "upstream/tls.hpp"

#include "printers.hpp"
#include "run_task.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using net::BufConn;
using net::tcp;
using net::TcpConn;

// Servers started around the run by tests/upstream/tls_peer.sh; empty when run by hand
// without them.
std::string peerDir() {
    const char* d = std::getenv("VKCH_TLS_PEER_DIR");
    return d ? std::string(d) : std::string();
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::map<std::string, unsigned short> peerPorts() {
    std::map<std::string, unsigned short> out;
    std::istringstream in(readFile(peerDir() + "/ports"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = static_cast<unsigned short>(std::stoi(line.substr(eq + 1)));
        }
    }
    return out;
}

/// Runs one coroutine to its end on io (with a generous guard against hangs).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    return testing::runTask(io, std::move(aw), 120s);
}

ConnPtr connectTcp(asio::io_context& io, unsigned short port) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return std::make_shared<TcpConn>(std::move(s));
}

// The TLS connection, or nullptr when the handshake failed.
ConnPtr handshake(asio::io_context& io, ConnPtr tcpConn, std::string name,
                  Clock::duration limit = 60s) {
    auto r = run(io, tlsClientHandshake(std::move(tcpConn), std::move(name), Clock::now() + limit));
    return r ? *r : nullptr;
}

class TlsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (peerDir().empty()) {
            GTEST_SKIP() << "VKCH_TLS_PEER_DIR not set (ctest starts the TLS servers)";
        }
        ports = peerPorts();
        ASSERT_EQ(ports.size(), 6u) << "no ports file in " << peerDir();
        ASSERT_TRUE(setExclusiveRootForTesting(readFile(peerDir() + "/ca.pem")));
    }
    void TearDown() override { setExclusiveRootForTesting({}); }

    asio::io_context io;
    std::map<std::string, unsigned short> ports;
};

struct Refusal {
    const char* server;
    const char* name;
    const char* why;
};

TEST_F(TlsPeer, RefusesWhatCannotBeTrusted) {
    const Refusal cases[] = {
        {"good", "wrong.example", "certificate is for another name"},
        {"good", "127.0.0.1", "certificate has no IP entry"},
        {"good", "LOCALHOST.example", "name merely starts with the certificate's"},
        {"selfsigned", "localhost", "self-signed"},
        {"clientonly", "localhost", "certificate not meant for servers"},
        {"tls11", "localhost", "TLS 1.1 only"},
    };
    // A session the client could resume must not stand in for checking the certificate.
    auto first = handshake(io, connectTcp(io, ports.at("good")), "localhost");
    ASSERT_NE(first, nullptr);
    first->close();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " as " + c.name + ": " + c.why);
        auto tcpConn = connectTcp(io, ports.at(c.server));
        auto tls = handshake(io, tcpConn, c.name);
        EXPECT_EQ(tls, nullptr);
        // The plain connection is closed (its socket taken over and closed) either way.
        ASSERT_NE(tcpConn->tcpSocket(), nullptr);
        EXPECT_FALSE(tcpConn->tcpSocket()->is_open());
    }
}

TEST_F(TlsPeer, SystemRootsDoNotTrustTheTestCa) {
    auto trusted = handshake(io, connectTcp(io, ports.at("good")), "localhost");
    ASSERT_NE(trusted, nullptr);
    trusted->close();
    setExclusiveRootForTesting({});
    EXPECT_EQ(handshake(io, connectTcp(io, ports.at("good")), "localhost"), nullptr);
}

TEST(TlsTrustSeam, RejectsTextThatIsNoCertificate) {
    EXPECT_FALSE(setExclusiveRootForTesting("not a certificate"));
    EXPECT_FALSE(setExclusiveRootForTesting(
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// Writes `data` and reads the same amount back at the same time, as the relay does.
asio::awaitable<std::string> echo(ConnPtr c, std::string data) {
    std::string back(data.size(), '\0');
    bool writeDone = false;
    error_code writeEc;
    asio::co_spawn(
        c->get_executor(),
        [](ConnPtr conn, const std::string& d, bool& done,
           error_code& wec) -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(d),
                                                      asio::as_tuple(asio::use_awaitable));
            wec = ec;
            done = true;
        }(c, data, writeDone, writeEc),
        [](std::exception_ptr) {});
    auto [ec, n] =
        co_await asio::async_read(*c, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    if (ec || !writeDone || writeEc) {
        co_return "read: " + ec.message() + " write: " + writeEc.message();
    }
    back.resize(n);
    co_return back;
}

TEST_F(TlsPeer, BytesFlowBothWaysAtOnce) {
    auto tls = handshake(io, connectTcp(io, ports.at("good")), "localhost");
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->plainSocket(), nullptr);
    EXPECT_NE(tls->tcpSocket(), nullptr);

    EXPECT_EQ(run(io, echo(tls, "hello\n")), "hello\n");
    // Far more than one record, written while the echo comes back.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    std::string back = run(io, echo(tls, big));
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
    tls->close();
}

// The peer must see an orderly end of our data (not a cut that makes it drop what it has
// not passed on yet), and its answer must still arrive after we stop sending.
TEST_F(TlsPeer, HalfCloseLetsTheRestArriveThenEnds) {
    for (std::size_t size : {std::size_t{10}, std::size_t{300 * 1024}}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::to_string(size) + " bytes, round " + std::to_string(round));
            auto tls = handshake(io, connectTcp(io, ports.at("good")), "localhost");
            ASSERT_NE(tls, nullptr);
            std::string msg(size, 'w');
            msg.back() = '!';
            auto result = run(io, [](ConnPtr c, std::string m) -> asio::awaitable<std::string> {
                auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(m),
                                                            asio::as_tuple(asio::use_awaitable));
                if (wec) {
                    co_return "write failed: " + wec.message();
                }
                c->closeWrite();
                // Writing after the end is refused rather than sent.
                auto [lec, ln] = co_await asio::async_write(*c, asio::buffer(m),
                                                            asio::as_tuple(asio::use_awaitable));
                if (!lec) {
                    co_return "write after closeWrite succeeded";
                }
                std::string got;
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf),
                                                               asio::as_tuple(asio::use_awaitable));
                    got.append(buf, n);
                    if (ec == asio::error::eof) {
                        co_return got;
                    }
                    if (ec) {
                        co_return got + " then " + ec.message();
                    }
                }
            }(tls, msg));
            EXPECT_TRUE(result == msg) << result.size() << " bytes: " << result.substr(0, 80);
        }
    }
}

TEST_F(TlsPeer, DeadlineIsClearedAfterTheHandshake) {
    auto deadline = Clock::now() + 3s;
    auto r = run(io, tlsClientHandshake(connectTcp(io, ports.at("good")), "localhost", deadline));
    ASSERT_TRUE(r) << r.error().Error();
    ConnPtr tls = *r;
    // Wait for the handshake deadline to pass, then use the connection.
    while (Clock::now() <= deadline + 100ms) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(run(io, echo(tls, "still here")), "still here");
}

// The dialer's own path: TLS to the proxy, then CONNECT through it to a listener here.
TEST_F(TlsPeer, DialerTunnelsThroughATlsFrontedProxy) {
    DialSettings ds;
    ds.dialTimeout = 60s;
    ds.handshakeTimeout = 60s;
    Dialer dialer(ds);
    tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
    Upstream u{"https", "localhost", ports.at("front"), "", ""};
    auto r =
        run(io, dialer.DialTCP(u, Clock::now() + 60s, "127.0.0.1", target.local_endpoint().port()));
    ASSERT_TRUE(r) << r.error().Error();
    tcp::socket remote(io);
    target.accept(remote);
    EXPECT_EQ(run(io,
                  [](ConnPtr c, tcp::socket& f) -> asio::awaitable<std::string> {
                      std::string ping = "ping";
                      auto [wec, wn] = co_await asio::async_write(
                          *c, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
                      std::string got(4, '\0');
                      auto [rec, rn] = co_await asio::async_read(
                          f, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
                      if (wec || rec || got != "ping") {
                          co_return "no ping: " + got;
                      }
                      co_await asio::async_write(f, asio::buffer(std::string("pong")),
                                                 asio::as_tuple(asio::use_awaitable));
                      auto [ec, n] = co_await asio::async_read(*c, asio::buffer(got),
                                                               asio::as_tuple(asio::use_awaitable));
                      co_return ec ? ec.message() : got;
                  }(*r, remote)),
              "pong");
    (*r)->close();

    // An untrusted proxy certificate is the dialer's TLS failure, not some other error.
    Upstream bad{"https", "localhost", ports.at("selfsigned"), "", ""};
    auto failed = run(io, TestSeam::openProxy(dialer, bad, Clock::now() + 60s));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (UpstreamError{ErrorCode::protocol, "TLS handshake with upstream proxy failed"}));
}

// A TLS 1.3 server sends session tickets right after the handshake: they are not the peer
// speaking, and taking them in leaves the connection fit for use. Data is.
TEST_F(TlsPeer, QuietUntilThePeerSpeaks) {
    auto tls = handshake(io, connectTcp(io, ports.at("good")), "localhost");
    ASSERT_NE(tls, nullptr);
    // Tickets, when the server sends any, follow the handshake at once.
    testing::runUntil(
        io, [&] { return tls->tcpSocket()->available() > 0; }, 2s);
    EXPECT_TRUE(tls->peerQuiet());
    EXPECT_EQ(run(io, echo(tls, "hello\n")), "hello\n");
    EXPECT_TRUE(tls->peerQuiet());

    // The echo of a line written behind the check's back is the peer speaking.
    auto other = handshake(io, connectTcp(io, ports.at("good")), "localhost");
    ASSERT_NE(other, nullptr);
    run(io, [](ConnPtr c) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(*c, asio::buffer(std::string("x\n")),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }(other));
    ASSERT_TRUE(testing::runUntil(io, [&] { return other->tcpSocket()->available() > 0; }));
    EXPECT_FALSE(other->peerQuiet());
    tls->close();
    other->close();
}

// A second tunnel through the TLS front rides on the spare the first one left warming.
TEST_F(TlsPeer, DialerTunnelsThroughATlsSpare) {
    auto dialer = std::make_shared<Dialer>();
    tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
    Upstream u{"https", "localhost", ports.at("front"), "", ""};
    for (int i = 0; i < 2; ++i) {
        auto r = run(io, dialer->DialTCP(u, Clock::now() + 60s, "127.0.0.1",
                                         target.local_endpoint().port()));
        ASSERT_TRUE(r) << r.error().Error();
        tcp::socket remote(io);
        target.accept(remote);
        (*r)->close();
        ASSERT_TRUE(testing::runUntil(io, [&] { return TestSeam::sparesReady(*dialer) == 1; }));
        // Whatever the front sends after its handshake has arrived by now.
        testing::runUntil(
            io, [] { return false; }, 300ms);
    }
    EXPECT_EQ(TestSeam::tunnelsOverSpares(*dialer), 1u);
}

// SChannel offers "h2" by ALPN (Wine's does too), nghttpx picks it, and a tunnel rides on
// an HTTP/2 session over the SChannel connection.
TEST_F(TlsPeer, SpeaksHttp2ToAnHttp2Front) {
    tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto r = run(io, tlsClientHandshake(connectTcp(io, ports.at("h2")), "localhost",
                                        Clock::now() + 60s, Alpn::h2OrHttp11));
    ASSERT_TRUE(r) << r.error().Error();
    ASSERT_EQ(chosenProtocol(**r), AppProtocol::h2);
    const Upstream u{"https", "localhost", ports.at("h2"), "", ""};
    auto got =
        run(io, [](ConnPtr c, Upstream uu, tcp::acceptor& t) -> asio::awaitable<std::string> {
            auto session = H2Session::start(c);
            auto opened = co_await session.open(uu, "127.0.0.1", t.local_endpoint().port(),
                                                Clock::now() + 60s);
            if (!opened.tunnel) {
                session.close();
                co_return "no tunnel: " + opened.tunnel.error().Error();
            }
            ConnPtr tunnel = *opened.tunnel;
            auto tok = asio::as_tuple(asio::use_awaitable);
            auto [aec, remote] = co_await t.async_accept(tok);
            std::string back(4, '\0');
            co_await asio::async_write(*tunnel, asio::buffer(std::string("ping")), tok);
            auto [rec, rn] = co_await asio::async_read(remote, asio::buffer(back), tok);
            if (!aec && !rec && back == "ping") {
                co_await asio::async_write(remote, asio::buffer(std::string("pong")), tok);
                auto [ec, n] = co_await asio::async_read(*tunnel, asio::buffer(back), tok);
                if (ec) {
                    back = ec.message();
                }
            }
            tunnel->close();
            // Under Wine, a read still pending on a socket when its io_context is destroyed
            // never completes, and the destruction waits for it: the session ends here.
            session.close();
            co_return back;
        }(*r, u, target));
    EXPECT_EQ(got, "pong");
}

// Servers that are not TLS servers, run in this process.
class FakePeer : public ::testing::Test {
protected:
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket peer{io};

    ConnPtr connectAndAccept() {
        auto c = connectTcp(io, acceptor.local_endpoint().port());
        acceptor.accept(peer);
        return c;
    }
    // True once the peer's side sees the connection end.
    bool peerSeesEnd() {
        peer.non_blocking(false);
        char buf[4096];
        error_code ec;
        for (;;) {
            peer.read_some(asio::buffer(buf), ec);
            if (ec) {
                return true;
            }
        }
    }
};

TEST_F(FakePeer, SilentServerFailsAtTheDeadline) {
    auto c = connectAndAccept();
    auto tls = handshake(io, c, "localhost", 300ms);
    EXPECT_EQ(tls, nullptr);
    EXPECT_TRUE(peerSeesEnd());
}

TEST_F(FakePeer, NonTlsAnswersFail) {
    const std::string answers[] = {
        "",  // closes at once
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
        std::string("\x16\x03\x03\x00\x05\x02\x00\x00\x01\x00", 10),  // a cut-short hello
        std::string(64 * 1024, '\x16'),
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.size());
        auto c = connectAndAccept();
        asio::write(peer, asio::buffer(a));
        peer.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(handshake(io, c, "localhost"), nullptr);
        EXPECT_TRUE(peerSeesEnd());
        peer.close();
    }
}

TEST_F(FakePeer, RefusesWhatIsNotPlainTcp) {
    auto c = connectAndAccept();
    auto wrapped = std::make_shared<BufConn>(c, beast::flat_buffer());
    EXPECT_EQ(handshake(io, wrapped, "localhost"), nullptr);
    EXPECT_TRUE(peerSeesEnd());
    peer.close();

    auto c2 = connectAndAccept();
    EXPECT_EQ(handshake(io, c2, ""), nullptr);
    EXPECT_TRUE(peerSeesEnd());
}

}  // namespace
}  // namespace vkch::upstream
