// The real helper against peers that misbehave on purpose: sites and upstream proxies
// written as small Python scripts, and local clients that never log in. Whatever they do,
// the helper holds a bounded amount for them, passes nothing on that it was not asked to,
// and goes on serving the user.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper_process.hpp"
#include "peers.hpp"
#include "state/control_api.hpp"
#include "testsupport.hpp"
#include "upstream_peers.hpp"
#include "util/base64.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A Python script of this folder that prints its port on its first line.
struct Script {
    Script(const std::string& name, const std::vector<std::string>& args) : proc(argv(name, args)) {
        ready = eventually([&] { return proc.out().find('\n') != std::string::npos; }, 20s);
        if (ready) {
            port = static_cast<std::uint16_t>(std::stoi(proc.out()));
        }
    }
    static std::vector<std::string> argv(const std::string& name,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> v = {"python3", (testsDir() / "localproxy" / name).string()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    /// The JSON lines printed after the port.
    std::vector<json> records() const {
        std::vector<json> v;
        auto all = lines(proc.out());
        for (std::size_t i = 1; i < all.size(); ++i) {
            auto j = json::parse(all[i], nullptr, false);
            if (!j.is_discarded()) {
                v.push_back(j);
            }
        }
        return v;
    }

    Process proc;
    bool ready = false;
    std::uint16_t port = 0;
};

struct Helper : RunningHelper {
    explicit Helper(const std::vector<std::string>& launcher = {})
        : RunningHelper({}, 30s, {"--background"}, launcher) {
        EXPECT_TRUE(up()) << failure;
    }
    bool setUpstream(const std::string& type, std::uint16_t port, const std::string& name = "bob",
                     const std::string& pass = "pa55word") {
        auto r = api("POST", "/api/upstream",
                     json{{"type", type},
                          {"host", "127.0.0.1"},
                          {"port", port},
                          {"username", name},
                          {"password", pass}}
                         .dump());
        return r.json().value("ok", false);
    }
    json stats() const { return api("GET", "/api/status").json()["stats"]; }
    std::string auth() const {
        return "Proxy-Authorization: Basic " + util::base64Encode("vkconnect:" + localKey) + "\r\n";
    }
    /// Sends a request with the login on a new connection and reads until the proxy closes.
    std::string exchange(const std::string& head, const std::string& rest = "\r\n") const {
        auto c = Sock::connectTo(proxyPort);
        c.send(head + auth() + rest);
        return c.recvAll(30s);
    }
};

std::string errorReply(unsigned code, const std::string& reason, const std::string& text) {
    const std::string body = "Varnock Connect Helper: " + text + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A name longer than a SOCKS5 request can carry would reach the upstream cut short, as the
// name of another host. It is refused before anything is dialed.
TEST(HostilePeers, AHostNameTooLongToPassOnWholeIsNeverDialed) {
    Script upstream("scripted_upstream.py", {"socks5", "5"});
    ASSERT_TRUE(upstream.ready) << upstream.proc.err();
    Helper h;
    ASSERT_TRUE(h.setUpstream("socks5", upstream.port));

    const std::string longest = std::string(250, 'a') + ".test";  // 255 bytes
    const std::string tooLong = std::string(251, 'b') + ".test";  // 256 bytes
    const std::string far = std::string(1000, 'c') + ".test";
    struct Case {
        std::string name;
        std::string head;
        std::string reply;
    };
    const Case cases[] = {
        {"CONNECT, 256 bytes", "CONNECT " + tooLong + ":443 HTTP/1.1\r\n",
         errorReply(400, "Bad Request", "bad CONNECT target")},
        {"CONNECT, 1005 bytes", "CONNECT " + far + ":443 HTTP/1.1\r\n",
         errorReply(400, "Bad Request", "bad CONNECT target")},
        {"absolute URI, 256 bytes", "GET http://" + tooLong + "/ HTTP/1.1\r\n",
         errorReply(400, "Bad Request", "bad target")},
        {"absolute URI with a port, 1005 bytes", "GET http://" + far + ":8080/x HTTP/1.1\r\n",
         errorReply(400, "Bad Request", "bad target")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.exchange(c.head), c.reply);
    }
    // The longest name that fits goes to the upstream whole (which refuses it).
    EXPECT_EQ(h.exchange("CONNECT " + longest + ":443 HTTP/1.1\r\n").rfind("HTTP/1.1 502 ", 0), 0u);

    ASSERT_TRUE(eventually([&] { return !upstream.records().empty(); }, 10s));
    auto asked = upstream.records();
    ASSERT_EQ(asked.size(), 1u) << upstream.proc.out();
    EXPECT_EQ(asked[0]["host"], longest);
    EXPECT_EQ(asked[0]["port"], 443);
    EXPECT_EQ(h.stats().value("failed", -1), 1);
}

// A real SOCKS5 upstream and the misbehaving site behind it, for the tests below.
struct SiteBehindUpstream : ::testing::Test {
    void SetUp() override {
        if (!have("microsocks")) {
            GTEST_SKIP() << "microsocks is missing";
        }
        ASSERT_TRUE(socks.ready()) << socks.log();
        ASSERT_TRUE(site.ready) << site.proc.err();
        ASSERT_TRUE(h.setUpstream("socks5", socks.port()));
    }
    std::string url(const Script& s, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(s.port) + path;
    }
    /// What the site printed that has key.
    std::vector<json> said(const Script& s, const std::string& key) const {
        std::vector<json> v;
        for (auto& r : s.records()) {
            if (r.contains(key)) {
                v.push_back(r);
            }
        }
        return v;
    }

    UpstreamPeer socks{UpstreamPeer::Kind::microsocks};
    Script site{"scripted_site.py", {}};
    Helper h;
};

// A site whose chunk size line or trailers never end: the helper stops reading it after a
// few KiB, ends that answer (the client sees it cut short) and goes on serving.
TEST_F(SiteBehindUpstream, ChunkFramingThatNeverEndsCostsOneAnswer) {
    for (const char* path : {"/endless-extension", "/endless-zeros", "/endless-trailers"}) {
        SCOPED_TRACE(path);
        const auto ended = said(site, "sent").size();
        auto c = Sock::connectTo(h.proxyPort);
        ASSERT_TRUE(c.send("GET " + url(site, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           h.auth() + "\r\n"));
        EXPECT_EQ(c.recvUntil("\r\n\r\n", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(c.closedByPeer(30s));
        // The site finds the connection gone long before it has sent all it would.
        ASSERT_TRUE(eventually([&] { return said(site, "sent").size() == ended + 1; }, 30s));
        EXPECT_LT(said(site, "sent").back()["sent"].get<std::int64_t>(), 32 << 20);
    }

    // The same from a client: its request is refused, and its connection ends.
    auto c = Sock::connectTo(h.proxyPort);
    c.send("POST " + url(site, "/fine") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.auth() +
           "Transfer-Encoding: chunked\r\n\r\n1;x=" + std::string(1 << 20, 'v'));
    EXPECT_EQ(c.recvAll(15s),
              errorReply(400, "Bad Request", "request head, chunk line or trailers too long"));

    auto fine = h.exchange("GET " + url(site, "/fine") +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
    EXPECT_EQ(fine.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fine;
    EXPECT_EQ(fine.substr(fine.size() - 2), "ok");
}

// A site that refuses an upgrade keeps the connection for the next request; the client's
// next request, with its login, must then go to the site it names, not down a tunnel to the
// first one.
TEST_F(SiteBehindUpstream, AnUpgradeTheSiteRefusesLeavesNoTunnel) {
    Script other("scripted_site.py", {});
    ASSERT_TRUE(other.ready) << other.proc.err();
    auto c = Sock::connectTo(h.proxyPort);
    ASSERT_TRUE(c.send("GET " + url(site, "/refuse-upgrade") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       h.auth() +
                       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    auto refused = c.recvUntil("no!", 30s);
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;

    ASSERT_TRUE(c.send("GET " + url(other, "/second") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       h.auth() + "\r\n"));
    auto second = c.recvUntil("ok", 30s);
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;

    ASSERT_TRUE(eventually([&] { return !said(other, "line").empty(); }, 10s));
    EXPECT_EQ(said(other, "line")[0]["line"], "GET /second HTTP/1.1");
    auto first = said(site, "line");
    ASSERT_EQ(first.size(), 1u) << site.proc.out();
    for (const auto& header : first[0]["headers"]) {
        EXPECT_NE(header.get<std::string>().rfind("Proxy-Authorization", 0), 0u);
    }
}

// With no port named, the first datagram binds a UDP association to its sender. Another
// account that learns the association's port and sends first, even from the client's own
// address, must neither reach the user's upstream nor lock the client out.
TEST(HostilePeers, AnotherAccountCannotTakeAUdpAssociationThatNamesNoPort) {
    if (auto why = UpstreamPeer::unavailable(UpstreamPeer::Kind::dante)) {
        GTEST_SKIP() << *why;
    }
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    UpstreamPeer dante(UpstreamPeer::Kind::dante);
    ASSERT_TRUE(dante.ready()) << dante.log();
    UdpEcho echo;
    Helper h;
    ASSERT_TRUE(h.setUpstream("socks5", dante.port(), dante.user(), dante.pass()));

    auto ctl = Sock::connectTo(h.proxyPort);
    ASSERT_TRUE(ctl.send(socksUdpAssociate(h.localKey)));
    ASSERT_EQ(ctl.recvExact(4, 60s), std::string("\x05\x02\x01\x00", 4));
    auto reply = ctl.recvExact(10, 60s);
    ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    const auto relayPort = socksReplyPort(reply);
    const std::string header = socksUdpHeader(echo.sock.port);

    // The other account's socket stays open, so that whose it is can be found.
    auto stranger = other.python(R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.sendto(bytes.fromhex(sys.argv[2]) + b"stranger", ("127.0.0.1", int(sys.argv[1])))
print("sent", flush=True)
s.settimeout(5)
try:
    print("answered", s.recv(65536), flush=True)
except OSError:
    print("no answer", flush=True)
time.sleep(30)
)",
                                 {std::to_string(relayPort), [&] {
                                      std::string hex;
                                      for (char ch : header) {
                                          char two[3];
                                          std::snprintf(two, sizeof two, "%02x",
                                                        static_cast<unsigned char>(ch));
                                          hex += two;
                                      }
                                      return hex;
                                  }()});
    ASSERT_TRUE(eventually([&] { return stranger->out().find("sent") != std::string::npos; }, 20s))
        << stranger->err();

    UdpSocket app;
    app.sendTo(relayPort, header + "mine");
    auto back = app.recv(30s);
    ASSERT_TRUE(back.has_value()) << "the client is locked out of its own association";
    EXPECT_EQ(back->first, header + "echo:mine");
    EXPECT_FALSE(app.recv(1500ms).has_value());
    ASSERT_TRUE(
        eventually([&] { return stranger->out().find("answer") != std::string::npos; }, 20s));
    EXPECT_NE(stranger->out().find("no answer"), std::string::npos) << stranger->out();
}

// An upstream that refuses each connection in another way (each HTTP status of 400 to 499,
// each SOCKS5 reply code) writes one line per kind of failure, not one per connection.
TEST(HostilePeers, AnUpstreamFailingInEverNewWaysWritesALinePerCode) {
    struct Case {
        const char* type;
        std::vector<std::string> codes;
        const char* line;
    };
    std::vector<std::string> statuses;
    for (int st = 400; st < 500; ++st) {
        if (st != 407) {  // a refused login, which is another code
            statuses.push_back(std::to_string(st));
        }
    }
    std::vector<std::string> replies;
    for (int rep = 1; rep < 256; ++rep) {
        replies.push_back(std::to_string(rep));
    }
    const Case cases[] = {
        {"http", statuses,
         "upstream failure: target: upstream HTTP proxy answered 400 (the proxy could not reach "
         "this site)\n"},
        {"socks5", replies, "upstream failure: target: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> args = {c.type};
        args.insert(args.end(), c.codes.begin(), c.codes.end());
        Script up("scripted_upstream.py", args);
        ASSERT_TRUE(up.ready) << up.proc.err();
        Helper h;
        ASSERT_TRUE(h.setUpstream(c.type, up.port));
        const int connections = 300;
        for (int i = 0; i < connections; ++i) {
            auto r = h.exchange("CONNECT site.test:443 HTTP/1.1\r\n");
            ASSERT_EQ(r.rfind("HTTP/1.1 502 ", 0), 0u) << r;
        }
        EXPECT_EQ(h.stats().value("failed", 0), connections);
        auto log = h.user.log();
        std::size_t failures = 0;
        for (const auto& line : lines(log)) {
            failures += line.find("upstream failure: ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(failures, 1u) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// The helper raises its soft limit of open descriptors as far as the hard limit allows.
TEST(HostilePeers, TheOpenFileLimitIsRaisedToTheHardLimitAtStart) {
    if (!have("prlimit")) {
        GTEST_SKIP() << "prlimit is missing";
    }
    Helper h({"prlimit", "--nofile=256:4096"});
    ASSERT_TRUE(h.up());
    std::ifstream in("/proc/" + std::to_string(h.proc->pid()) + "/limits");
    std::string line;
    while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "4096") << line;
    EXPECT_EQ(hard, "4096") << line;
}

// Local connections that never log in hold descriptors. However many another process opens,
// the helper closes the oldest of them first and keeps enough for the user: the browser's
// request and the control API are served at once.
TEST(HostilePeers, IdleStrangersCannotUseUpTheDescriptors) {
    if (!have("prlimit")) {
        GTEST_SKIP() << "prlimit is missing";
    }
    // A limit the helper cannot raise.
    Helper h({"prlimit", "--nofile=128:128"});
    ASSERT_TRUE(h.up());
    std::vector<Sock> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(Sock::connectTo(h.proxyPort));
        ASSERT_TRUE(idle.back().ok());
    }
    // Without a login: no upstream is set, so its answer is a 502, at once.
    auto c = Sock::connectTo(h.proxyPort);
    ASSERT_TRUE(
        c.send("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n" + h.auth() + "\r\n"));
    auto answer = c.recvUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << "the user's request was not served";

    auto ctl = Sock::connectTo(h.controlPort);
    ASSERT_TRUE(
        ctl.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.controlPort) +
                 "\r\n" + state::header::token + ": " + h.token + "\r\nConnection: close\r\n\r\n"));
    auto status = ctl.recvUntil("\r\n\r\n", 10s);
    EXPECT_EQ(status.rfind("HTTP/1.1 200 ", 0), 0u) << "the control API was not served";

    // The oldest were let go first.
    EXPECT_TRUE(idle.front().closedByPeer(5s));
}

// The local key outlives restarts, and while no helper runs any account can listen on the
// port the browser is still set to and receive it in the browser's unasked
// Proxy-Authorization. The key alone opens nothing: another account's connections to the
// proxy are closed before a byte is read, whatever they send.
TEST(HostilePeers, AnotherAccountWithTheKeyIsNotServed) {
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    Helper h;
    const std::string basic = util::base64Encode("vkconnect:" + h.localKey);
    auto thief = other.python(R"(
import socket, sys
port, basic = int(sys.argv[1]), sys.argv[2]
key = sys.argv[3].encode()
asks = [
    b"CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\nProxy-Authorization: Basic " +
    basic.encode() + b"\r\n\r\n",
    b"GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\nProxy-Authorization: Basic " +
    basic.encode() + b"\r\n\r\n",
    b"\x05\x01\x02\x01\x09vkconnect" + bytes([len(key)]) + key +
    b"\x05\x01\x00\x03\x09site.test\x01\xbb",
]
for ask in asks:
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    try:
        s.sendall(ask)
        got = s.recv(4096)
    except OSError as e:
        got = b""
    print("answer", got.hex(), flush=True)
print("done", flush=True)
)",
                              {std::to_string(h.proxyPort), basic, h.localKey});
    ASSERT_TRUE(eventually([&] { return thief->out().find("done") != std::string::npos; }, 40s))
        << thief->out() << thief->err();
    auto said = lines(thief->out());
    ASSERT_EQ(said.size(), 4u) << thief->out();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(said[i], "answer ") << "another account was answered with the key";
    }
    // The user's own connections, with the same key, are served (no upstream: a 502).
    EXPECT_EQ(h.exchange("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n" + h.auth())
                  .rfind("HTTP/1.1 502 ", 0),
              0u);
    EXPECT_EQ(h.stats().value("total", 0), 1) << "another account's connections were counted";
}

// Another account churning idle connections as fast as it can (the cap on connections that
// have not logged in is low here) cuts none of the user's, even those that wait a while to
// log in, as a browser's first tunnel does while the extension answers the 407.
TEST(HostilePeers, AnotherAccountsFloodCutsNoneOfTheUsersConnections) {
    if (!have("prlimit")) {
        GTEST_SKIP() << "prlimit is missing";
    }
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    // 256 descriptors: at most 64 connections that have not logged in.
    Helper h({"prlimit", "--nofile=256:256"});
    auto flood = other.python(R"(
import collections, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
held, opened = collections.deque(), 0
print("flooding", flush=True)
end = time.time() + seconds
while time.time() < end:
    try:
        held.append(socket.create_connection(("127.0.0.1", port)))
        opened += 1
    except OSError:
        pass
    while len(held) > 200:
        held.popleft().close()
print("opened", opened, flush=True)
)",
                              {std::to_string(h.proxyPort), "4"});
    ASSERT_TRUE(
        eventually([&] { return flood->out().find("flooding") != std::string::npos; }, 20s));
    std::vector<Sock> mine;
    for (int i = 0; i < 40; ++i) {
        mine.push_back(Sock::connectTo(h.proxyPort));
        ASSERT_TRUE(mine.back().ok());
    }
    // The user's connections wait before they log in, while the flood goes on.
    std::this_thread::sleep_for(300ms);
    const std::string greeting = std::string("\x05\x01\x02\x01\x09", 5) + "vkconnect" +
                                 static_cast<char>(h.localKey.size()) + h.localKey;
    int served = 0;
    for (auto& s : mine) {
        if (s.send(greeting) && s.recvExact(4, 10s) == std::string("\x05\x02\x01\x00", 4)) {
            ++served;
        }
    }
    EXPECT_EQ(served, 40) << "another account's flood cut the user's connections";
    ASSERT_TRUE(eventually([&] { return flood->out().find("opened") != std::string::npos; }, 20s));
    auto last = lines(flood->out()).back();
    EXPECT_GT(std::stoi(last.substr(last.find(' ') + 1)), 64) << "the flood never passed the cap";
}

#if defined(VKCH_NETLINK_SHIM)
// Where the kernel's socket diagnostics are refused, owners come from the socket table,
// which another account can make huge (tens of thousands of TIME-WAIT rows; here each
// reading is made slow instead). A burst of connections costs a few readings, made away from
// the thread that serves the user, not one each; and a passing shortage of descriptors does
// not give up the diagnostics for the rest of the run.
TEST(HostilePeers, OwnerLookupsWithoutTheDiagnosticsStayBounded) {
    TempDir t;
    const auto reads = t.path() / "reads";
    auto readings = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(reads, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    {
        Helper h({"env", "LD_PRELOAD=" VKCH_NETLINK_SHIM, "VKCH_TEST_NETLINK=refuse",
                  "VKCH_TEST_TABLE_READS=" + reads.string(), "VKCH_TEST_TABLE_DELAY_MS=50"});
        const auto before = readings();
        // A burst at both ports: each connection is looked up before it is served.
        std::vector<Sock> proxied;
        std::vector<Sock> control;
        for (int i = 0; i < 100; ++i) {
            proxied.push_back(Sock::connectTo(h.proxyPort));
            control.push_back(Sock::connectTo(h.controlPort));
        }
        const std::string greeting = std::string("\x05\x01\x02\x01\x09", 5) + "vkconnect" +
                                     static_cast<char>(h.localKey.size()) + h.localKey;
        const std::string status =
            "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.controlPort) +
            "\r\n" + state::header::token + ": " + h.token + "\r\nConnection: close\r\n\r\n";
        int served = 0;
        for (auto& s : proxied) {
            if (s.send(greeting) && s.recvExact(4, 30s) == std::string("\x05\x02\x01\x00", 4)) {
                ++served;
            }
        }
        for (auto& s : control) {
            if (s.send(status) && s.recvUntil("\r\n\r\n", 30s).rfind("HTTP/1.1 200 ", 0) == 0) {
                ++served;
            }
        }
        EXPECT_EQ(served, 200) << "the user's own connections were not all served";
        EXPECT_LE(readings() - before, 40u) << "the table was read for each connection";
    }
    std::filesystem::remove(reads);
    {
        Helper h({"env", "LD_PRELOAD=" VKCH_NETLINK_SHIM, "VKCH_TEST_NETLINK=emfile:3",
                  "VKCH_TEST_TABLE_READS=" + reads.string()});
        auto ask = [&] { return h.api("GET", state::route::status).status; };
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(ask(), 200);
        }
        const auto afterShortage = readings();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(ask(), 200);
        }
        EXPECT_EQ(readings(), afterShortage)
            << "the diagnostics were given up for the run after a shortage of descriptors";
    }
}
#endif

}  // namespace
}  // namespace vkch::testing
