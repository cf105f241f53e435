// Who may hold a connection to the proxy, and for how long: anyone on the machine can open
// connections and never log in, so those are capped, and the user's are never touched.

#include <gtest/gtest.h>

#include "rig.hpp"
#include "testsupport.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;

// Past the cap (here 3) of connections that have not logged in, the one that has waited
// longest is closed, whatever it is waiting for. Those that have logged in are never
// closed for them, whatever they are doing: a tunnel, a kept HTTP connection between
// requests, a SOCKS5 client that has yet to send its request.
TEST(Admission, PastTheCapTheLongestWaitingOfThoseNotLoggedInIsClosed) {
    localproxy::Limits limits;
    limits.unauthenticated = 3;
    Rig rig(Rig::testKey, limits);
    rig.setUpstream();
    Listener origin;
    const std::string auth = "Proxy-Authorization: " + rig.basicAuth() + "\r\n";
    const std::string site = "127.0.0.1:" + std::to_string(origin.port());

    auto tunnel = Sock::connectTo(rig.port());
    ASSERT_TRUE(tunnel.send("CONNECT " + site + " HTTP/1.1\r\n" + auth + "\r\n"));
    EXPECT_EQ(tunnel.recvUntil("\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
    auto tunnelEnd = origin.accept();
    ASSERT_TRUE(tunnelEnd.ok());

    auto kept = Sock::connectTo(rig.port());
    const std::string get = "GET http://" + site + "/ HTTP/1.1\r\n" + auth + "\r\n";
    ASSERT_TRUE(kept.send(get));
    auto keptEnd = origin.accept();
    ASSERT_TRUE(keptEnd.ok());
    keptEnd.recvUntil("\r\n\r\n");
    ASSERT_TRUE(keptEnd.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(kept.recvUntil("\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);

    auto socks = Sock::connectTo(rig.port());
    const std::string key = rig.key();
    ASSERT_TRUE(
        socks.send(bytes({5, 1, 2, 1, 9}) + "vkconnect" + static_cast<char>(key.size()) + key));
    EXPECT_EQ(socks.recvExact(4), bytes({5, 2, 1, 0}));

    // Six that have not logged in: a SOCKS5 greeting, an HTTP request refused and kept, and
    // four that say nothing.
    std::vector<Sock> waiting;
    waiting.push_back(Sock::connectTo(rig.port()));
    ASSERT_TRUE(waiting.back().send(bytes({5, 1, 2})));
    EXPECT_EQ(waiting.back().recvExact(2), bytes({5, 2}));
    waiting.push_back(Sock::connectTo(rig.port()));
    ASSERT_TRUE(waiting.back().send("GET http://" + site + "/ HTTP/1.1\r\n\r\n"));
    EXPECT_NE(waiting.back().recvUntil("\r\n\r\n").find(" 407 "), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(Sock::connectTo(rig.port()));
        ASSERT_TRUE(eventually(
            [&] { return rig.proxy().Stats().Total == static_cast<std::int64_t>(6 + i); }));
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 3) {
            EXPECT_TRUE(waiting[i].closedByPeer()) << "the longest waiting are closed";
        } else {
            EXPECT_TRUE(waiting[i].silentFor(200ms)) << "the latest stay";
        }
    }

    // Those that logged in carry on.
    ASSERT_TRUE(tunnel.send("ping"));
    EXPECT_EQ(tunnelEnd.recvExact(4), "ping");
    ASSERT_TRUE(kept.send(get));
    EXPECT_NE(keptEnd.recvUntil("\r\n\r\n"), "");
    ASSERT_TRUE(keptEnd.send("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_EQ(kept.recvUntil("\r\n\r\n").rfind("HTTP/1.1 204 ", 0), 0u);
    ASSERT_TRUE(
        socks.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, origin.port() >> 8, origin.port() & 0xFF})));
    EXPECT_EQ(socks.recvExact(10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(origin.accept().ok());
}

}  // namespace
}  // namespace vkch::testing
