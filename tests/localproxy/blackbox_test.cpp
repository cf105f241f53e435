// The real helper, driven from outside: its control API sets a real upstream (microsocks,
// tinyproxy with Basic auth, stunnel in front of tinyproxy, danted), and curl or scripted
// clients go through its local proxy to origins started here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper_process.hpp"
#include "peers.hpp"
#include "testsupport.hpp"
#include "upstream_peers.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string readFile(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The origin script prints its port first.
struct Origin {
    Origin() : proc({"python3", (testsDir() / "localproxy" / "origin.py").string()}) {
        eventually([&] { return proc.out().find('\n') != std::string::npos; }, 20s);
        port = static_cast<std::uint16_t>(std::stoi(proc.out()));
    }
    Process proc;
    std::uint16_t port = 0;
};

// The real helper, with the control calls and the local proxy login these tests use.
struct Helper : RunningHelper {
    explicit Helper(const std::map<std::string, std::string>& env = {}) : RunningHelper(env) {
        EXPECT_TRUE(up()) << failure;
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto r = body.is_null() ? api(method, path, "", "") : api(method, path, body.dump());
        return json::parse(r.body, nullptr, false);
    }
    json setUpstream(const std::string& type, std::uint16_t port, const std::string& name = "bob",
                     const std::string& pass = "pa55word") {
        return control("POST", "/api/upstream",
                       {{"type", type},
                        {"host", "127.0.0.1"},
                        {"port", port},
                        {"username", name},
                        {"password", pass}});
    }
    json stats() { return control("GET", "/api/status")["stats"]; }

    std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(proxyPort); }
    std::string login() const { return "vkconnect:" + localKey; }
    /// The Proxy-Authorization value for login().
    std::string basicAuth() const {
        return "Basic " + run({"sh", "-c", "printf %s '" + login() + "' | base64 -w0"}).out;
    }
};

// Upstreams of every type, each with a login: microsocks, tinyproxy, and stunnel in front of
// tinyproxy with a certificate of a test authority.
struct Upstreams {
    Upstreams()
        : pkiOK(pki.ok && pki.leaf("front", "IP:127.0.0.1")),
          tls(UpstreamPeer::Kind::stunnel,
              {.backend = http.port(), .cert = pki.cert("front"), .key = pki.key("front")}) {
        for (const auto* p : {&socks, &http, &tls}) {
            EXPECT_TRUE(p->ready()) << p->log();
        }
    }
    std::map<std::string, std::string> helperEnv() const {
        return {{"SSL_CERT_FILE", pki.ca().string()}, {"SSL_CERT_DIR", dir.str()}};
    }

    TempDir dir;
    TestPki pki{dir.path()};
    bool pkiOK = false;
    UpstreamPeer socks{UpstreamPeer::Kind::microsocks};
    UpstreamPeer http{UpstreamPeer::Kind::tinyproxy};
    UpstreamPeer tls;
};

bool peersInstalled() {
    return have("curl") && have("microsocks") && have("tinyproxy") && have("stunnel") &&
           have("openssl") && have("python3");
}

std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) {
            v.push_back(j);
        }
    }
    return v;
}

bool hasHeaderNamed(const json& reply, const std::string& name) {
    for (const auto& h : reply["headers"]) {
        auto s = h.get<std::string>();
        auto colon = s.find(':');
        std::string n = s.substr(0, colon);
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

class ThroughEachUpstream : public ::testing::TestWithParam<std::string> {};

TEST_P(ThroughEachUpstream, CurlReachesTheOriginOverHttpAndSocks) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "curl, microsocks, tinyproxy, stunnel, openssl or python3 is missing";
    }
    Upstreams ups;
    ASSERT_TRUE(ups.pkiOK);
    Origin origin;
    Helper helper(ups.helperEnv());
    const auto& type = GetParam();
    auto port = type == "socks5" ? ups.socks.port()
                : type == "http" ? ups.http.port()
                                 : ups.tls.port();
    auto set = helper.setUpstream(type, port);
    ASSERT_EQ(set.value("ok", false), true) << set.dump();

    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);

    // Absolute-URI forwarding: two requests to one site share one connection there.
    auto fwd = run({"curl", "-s", "-S", "--max-time", "60", "-x", helper.proxyURL(), "--proxy-user",
                    helper.login(), "-w", "\n", base + "/one", base + "/two?x=1"});
    auto replies = jsonLines(fwd.out);
    ASSERT_EQ(replies.size(), 2u) << fwd.out << fwd.err;
    EXPECT_EQ(replies[0]["line"], "GET /one HTTP/1.1");
    EXPECT_EQ(replies[1]["line"], "GET /two?x=1 HTTP/1.1");
    EXPECT_EQ(replies[0]["peer"], replies[1]["peer"]);
    for (const auto& r : replies) {
        EXPECT_FALSE(hasHeaderNamed(r, "Proxy-Authorization"));
        EXPECT_FALSE(hasHeaderNamed(r, "Proxy-Connection"));
        auto headers = r["headers"].dump();
        EXPECT_NE(headers.find("Host: 127.0.0.1:" + std::to_string(origin.port)),
                  std::string::npos);
    }

    // CONNECT tunnel.
    auto tun = run({"curl", "-s", "-S", "--max-time", "60", "-x", helper.proxyURL(), "--proxy-user",
                    helper.login(), "--proxytunnel", base + "/tunnel"});
    auto t = json::parse(tun.out, nullptr, false);
    ASSERT_FALSE(t.is_discarded()) << tun.out << tun.err;
    EXPECT_EQ(t["line"], "GET /tunnel HTTP/1.1");

    // SOCKS5 with the host name resolved beyond the helper.
    auto socks = run({"curl", "-s", "-S", "--max-time", "60", "--socks5-hostname",
                      "127.0.0.1:" + std::to_string(helper.proxyPort), "--proxy-user",
                      helper.login(), base + "/socks"});
    auto s = json::parse(socks.out, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << socks.out << socks.err;
    EXPECT_EQ(s["line"], "GET /socks HTTP/1.1");

    // Without the key: 407 over HTTP, refused over SOCKS5.
    auto noKey = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                      helper.proxyURL(), base + "/"});
    EXPECT_EQ(noKey.out, "407");

    auto st = helper.stats();
    EXPECT_GT(st.value("bytesDown", 0), 0) << st.dump();
    EXPECT_GT(st.value("bytesUp", 0), 0);
    EXPECT_EQ(st.value("failed", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ThroughEachUpstream, ::testing::Values("socks5", "http", "https"));

TEST(Blackbox, WebSocketEchoThroughAnUpgrade) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "peers missing";
    }
    Upstreams ups;
    Origin origin;
    Helper helper;
    ASSERT_EQ(helper.setUpstream("socks5", ups.socks.port()).value("ok", false), true);
    auto c = Sock::connectTo(helper.proxyPort);
    auto auth = helper.basicAuth();
    ASSERT_TRUE(
        c.send("GET http://127.0.0.1:" + std::to_string(origin.port) +
               "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: " + auth +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    auto head = c.recvUntil("\r\n\r\n", 60s);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    ASSERT_TRUE(c.send("\x81\x05hello"));
    EXPECT_EQ(c.recvExact(7, 60s), "\x81\x05hello");
}

TEST(Blackbox, UpstreamChangeClosesOpenTunnels) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "peers missing";
    }
    Upstreams ups;
    Origin origin;
    Helper helper;
    ASSERT_EQ(helper.setUpstream("socks5", ups.socks.port()).value("ok", false), true);
    auto c = Sock::connectTo(helper.proxyPort);
    auto auth = helper.basicAuth();
    ASSERT_TRUE(c.send("CONNECT 127.0.0.1:" + std::to_string(origin.port) +
                       " HTTP/1.1\r\nProxy-Authorization: " + auth + "\r\n\r\n"));
    EXPECT_EQ(c.recvUntil("\r\n\r\n", 60s).rfind("HTTP/1.1 200 ", 0), 0u);
    ASSERT_EQ(helper.setUpstream("http", ups.http.port()).value("ok", false), true);
    EXPECT_TRUE(c.closedByPeer(60s));
}

// An HTTPS upstream that chooses HTTP/2 (nghttpx in front of squid): tunnels of every kind
// of client go through it as streams of one connection, which the status tells, and an
// upstream change ends them at once.
TEST(Blackbox, HttpsUpstreamOverHttp2SharesOneConnection) {
    for (auto kind : {UpstreamPeer::Kind::nghttpx, UpstreamPeer::Kind::squid}) {
        if (auto why = UpstreamPeer::unavailable(kind)) {
            GTEST_SKIP() << *why;
        }
    }
    if (!peersInstalled() || !have("ss")) {
        GTEST_SKIP() << "peers missing";
    }
    Upstreams ups;
    ASSERT_TRUE(ups.pkiOK);
    UpstreamPeer squid(UpstreamPeer::Kind::squid);
    UpstreamPeer front(
        UpstreamPeer::Kind::nghttpx,
        {.backend = squid.port(), .cert = ups.pki.cert("front"), .key = ups.pki.key("front")});
    ASSERT_TRUE(squid.ready() && front.ready()) << squid.log() << front.log();
    Origin origin;
    Helper helper(ups.helperEnv());
    ASSERT_EQ(helper.setUpstream("https", front.port()).value("ok", false), true);
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port);
    const std::string socks = "127.0.0.1:" + std::to_string(helper.proxyPort);

    // Six clients at once: CONNECT, absolute URIs and SOCKS5. The origin ends each of its
    // connections after the reply, and so each tunnel ends from the far side too.
    std::string script;
    const std::string curl = "curl -s -S --max-time 60 -H 'Connection: close' ";
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        script += curl + "-x " + helper.proxyURL() + " --proxy-user " + helper.login() +
                  " --proxytunnel " + base + "/tunnel" + n + " & ";
        script += curl + "-x " + helper.proxyURL() + " --proxy-user " + helper.login() + " " +
                  base + "/forward" + n + " & ";
        script += curl + "--socks5-hostname " + socks + " --proxy-user " + helper.login() + " " +
                  base + "/socks" + n + " & ";
    }
    auto all = run({"sh", "-c", script + "wait"});
    // The replies of clients writing at once may share a line: each is counted by its name.
    for (const char* name : {"tunnel0", "tunnel1", "forward0", "forward1", "socks0", "socks1"}) {
        EXPECT_NE(all.out.find(std::string("\"GET /") + name + " HTTP/1.1\""), std::string::npos)
            << name << ": " << all.out << all.err;
    }

    auto connections = [&] {
        auto r =
            run({"ss", "-tnH", "state", "established", "dport = :" + std::to_string(front.port())});
        return lines(r.out).size();
    };
    EXPECT_EQ(connections(), 1u);
    // The clients are gone; each tunnel ends once both of its sides have.
    auto protocol = [&] {
        return helper.control("GET", "/api/status")["upstreamProtocol"].get<std::string>();
    };
    EXPECT_TRUE(eventually(
        [&] { return protocol() == "HTTPS upstream, HTTP/2: 0 tunnels on 1 connection"; }, 20s))
        << protocol();
    EXPECT_EQ(helper.stats().value("failed", -1), 0);

    // An open tunnel is counted, and ends with the upstream's change.
    auto c = Sock::connectTo(helper.proxyPort);
    ASSERT_TRUE(c.send("CONNECT 127.0.0.1:" + std::to_string(origin.port) +
                       " HTTP/1.1\r\nProxy-Authorization: " + helper.basicAuth() + "\r\n\r\n"));
    EXPECT_EQ(c.recvUntil("\r\n\r\n", 60s).rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(protocol(), "HTTPS upstream, HTTP/2: 1 tunnel on 1 connection");
    ASSERT_EQ(helper.setUpstream("http", ups.http.port()).value("ok", false), true);
    EXPECT_TRUE(c.closedByPeer(60s));
    EXPECT_TRUE(eventually([&] { return connections() == 0; }, 20s));
}

// What a person reads when the upstream fails: one line per kind of failure (code and fixed
// message) however many requests fail, and never the upstream's host or login.
TEST(Blackbox, UpstreamFailuresAreLoggedOncePerKindWithoutHostOrLogin) {
    if (!have("curl") || !have("microsocks")) {
        GTEST_SKIP() << "curl or microsocks is missing";
    }
    UpstreamPeer socks(UpstreamPeer::Kind::microsocks);
    ASSERT_TRUE(socks.ready()) << socks.log();
    // Step by step, so that every refused login fails the same way.
    Helper helper(std::map<std::string, std::string>{{"VKCH_NO_PIPELINE", "1"}});
    const std::string user = "login-7f3a9e";
    const std::string pass = "secret-9c1e4b";
    auto setUpstream = [&](std::uint16_t port) {
        return helper.control("POST", "/api/upstream",
                              {{"type", "socks5"},
                               {"host", "localhost"},
                               {"port", port},
                               {"username", user},
                               {"password", pass}});
    };
    auto failSome = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                          "-x", helper.proxyURL(), "--proxy-user", helper.login(),
                          "http://site.example/"});
            EXPECT_EQ(r.out, "502") << r.err;
        }
    };
    ASSERT_EQ(setUpstream(socks.port()).value("ok", false), true);  // wrong login
    failSome(5);
    ASSERT_EQ(setUpstream(freePort()).value("ok", false), true);  // nothing listens there
    failSome(5);
    EXPECT_EQ(helper.stats().value("failed", 0), 10);

    const auto logFile = helper.user.configDir() / "helper.log";
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string authLine =
        "upstream failure: auth: upstream SOCKS5 proxy rejected the username or password (check "
        "the proxy login in the extension)\n";
    const std::string unreachableLine =
        "upstream failure: unreachable: cannot reach upstream proxy (check the proxy's address "
        "and port, or your network)\n";
    EXPECT_TRUE(eventually([&] { return count(readFile(logFile), unreachableLine) > 0; }, 10s));
    auto log = readFile(logFile);
    EXPECT_EQ(count(log, authLine), 1u) << log;
    EXPECT_EQ(count(log, unreachableLine), 1u) << log;
    EXPECT_EQ(count(log, "upstream failure: "), 2u) << log;
    for (const auto& secret : {std::string("localhost"), user, pass}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
}

// A browser that resets a tunnel in the middle of a download: the helper's next write into
// that socket fails (on Linux, splice raises SIGPIPE for it), which must end only that tunnel.
TEST(Blackbox, ClientsResettingMidDownloadLeaveTheHelperRunning) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "peers missing";
    }
    Upstreams ups;
    Helper helper;
    ASSERT_EQ(helper.setUpstream("socks5", ups.socks.port()).value("ok", false), true);

    // The site streams without pause to every connection until it is gone.
    Listener site;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    std::thread acceptor([&] {
        while (!stop) {
            Sock s = site.accept(100ms);
            if (!s.ok()) {
                continue;
            }
            timeval limit{1, 0};
            ::setsockopt(s.handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            pushers.emplace_back([&stop, s = std::move(s)]() mutable {
                const std::string chunk(64 * 1024, 'x');
                while (!stop && s.send(chunk)) {
                }
            });
        }
    });

    auto auth = helper.basicAuth();
    for (int i = 0; i < 20 && helper.proc->running(); ++i) {
        SCOPED_TRACE("tunnel " + std::to_string(i));
        auto c = Sock::connectTo(helper.proxyPort);
        ASSERT_TRUE(c.send("CONNECT 127.0.0.1:" + std::to_string(site.port()) +
                           " HTTP/1.1\r\nProxy-Authorization: " + auth + "\r\n\r\n"));
        ASSERT_EQ(c.recvUntil("\r\n\r\n", 60s).rfind("HTTP/1.1 200 ", 0), 0u);
        ASSERT_EQ(c.recvExact(1 << 20, 30s).size(), 1u << 20);
        linger reset{1, 0};
        ::setsockopt(c.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.close();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(helper.proc->running())
        << "helper ended with status " << helper.proc->wait(0ms).value_or(-1);
    EXPECT_EQ(helper.control("GET", "/api/status").value("ok", false), true);

    stop = true;
    acceptor.join();
    for (auto& t : pushers) {
        t.join();
    }
}

// A browser's UDP through the helper: a SOCKS5 UDP ASSOCIATE on the local proxy, relayed
// through a real SOCKS5 upstream (dante) that checks a login, to a UDP echo and back.
TEST(Blackbox, UdpAssociateThroughDante) {
    if (auto why = UpstreamPeer::unavailable(UpstreamPeer::Kind::dante)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer dante(UpstreamPeer::Kind::dante);
    ASSERT_TRUE(dante.ready()) << dante.log();
    UdpEcho echo;
    Helper helper;
    ASSERT_EQ(
        helper.setUpstream("socks5", dante.port(), dante.user(), dante.pass()).value("ok", false),
        true);

    auto ctl = Sock::connectTo(helper.proxyPort);
    ASSERT_TRUE(ctl.send(socksUdpAssociate(helper.localKey)));
    ASSERT_EQ(ctl.recvExact(4, 60s), std::string("\x05\x02\x01\x00", 4));
    auto reply = ctl.recvExact(10, 60s);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4))
        << "reply code " << static_cast<int>(reply[1]);
    auto relayPort = socksReplyPort(reply);

    UdpSocket app;
    const auto header = socksUdpHeader(echo.sock.port);
    const std::string payloads[] = {"first", std::string(1200, 'x'),
                                    std::string("\x00\x01\xff", 3)};
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.size());
        app.sendTo(relayPort, header + payload);
        auto back = app.recv(30s);
        ASSERT_TRUE(back.has_value()) << dante.log();
        EXPECT_EQ(back->second, relayPort);
        // The answer names the echo as its source, as a SOCKS5 client expects.
        EXPECT_EQ(back->first, header + "echo:" + payload);
    }
    // A fragment is dropped, not passed on whole.
    std::string frag = header;
    frag[2] = 1;
    app.sendTo(relayPort, frag + "piece");
    EXPECT_FALSE(app.recv(1500ms).has_value());

    auto stats = helper.stats();
    EXPECT_GE(stats.value("bytesUp", 0), 5 + 1200 + 3);
    EXPECT_GE(stats.value("bytesDown", 0), 3 * 5 + 5 + 1200 + 3);

    // Closing the control connection ends the association: nothing is relayed after it.
    ctl.close();
    EXPECT_TRUE(eventually(
        [&] {
            app.sendTo(relayPort, header + "late");
            return !app.recv(300ms).has_value();
        },
        30s));
    std::this_thread::sleep_for(500ms);
    app.sendTo(relayPort, header + "later");
    EXPECT_FALSE(app.recv(1500ms).has_value());
}

}  // namespace
}  // namespace vkch::testing
