#include <gtest/gtest.h>

#include "rig.hpp"
#include "testsupport.hpp"

namespace vkch::testing {
namespace {

const std::string zeroTail = bytes({0x00, 0x01, 0, 0, 0, 0, 0, 0});

TEST(SocksServer, MethodChoice) {
    struct Case {
        const char* name;
        bool keySet;
        std::string greeting;
        std::string choice;
        // The whole AuthDenied count after this one connection, since each row gets a new rig.
        std::int64_t denied;
    };
    // A greeting is version, method count, methods: {5, 2, 0, 2} offers none (0) and login (2).
    // With a key set, login must be picked wherever it stands; 0xFF means no offered method is
    // acceptable, and counts as a denial even when no key is set.
    const Case cases[] = {
        {"login wins over none", true, bytes({5, 2, 0, 2}), bytes({5, 2}), 0},
        {"login wins anywhere in the list", true, bytes({5, 3, 1, 2, 0}), bytes({5, 2}), 0},
        {"none alone with a key is refused", true, bytes({5, 1, 0}), bytes({5, 0xFF}), 1},
        {"empty method list", true, bytes({5, 0}), bytes({5, 0xFF}), 1},
        {"empty method list without a key", false, bytes({5, 0}), bytes({5, 0xFF}), 1},
        {"none without a key", false, bytes({5, 1, 0}), bytes({5, 0}), 0},
        {"login without a key", false, bytes({5, 1, 2}), bytes({5, 2}), 0},
        {"only unknown methods", false, bytes({5, 2, 1, 3}), bytes({5, 0xFF}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.keySet ? "vkconnect-test-key-0123456789abcdef0123456789abcdef" : "");
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(c.greeting));
        EXPECT_EQ(s.recvExact(2), c.choice);
        // Both sides are plain char, so the comparison holds whether or not char is signed. A
        // refused greeting must also end the connection.
        if (c.choice[1] == '\xFF') {
            EXPECT_TRUE(s.closedByPeer());
        }
        EXPECT_EQ(rig.proxy().Stats().AuthDenied, c.denied);
    }
}

TEST(SocksServer, Login) {
    struct Case {
        const char* name;
        int version;
        std::string user;
        bool rightPass;
        bool accepted;
    };
    // The login message carries its own version byte, normally 1. A 5 there is still accepted, and
    // the status comes back with version 1 either way.
    const Case cases[] = {
        {"right pair", 1, "vkconnect", true, true},
        {"version byte is not judged", 5, "vkconnect", true, true},
        {"right password, wrong user", 1, "vkconnectx", true, false},
        {"user name in other letter case", 1, "VKConnect", true, false},
        {"wrong password", 1, "vkconnect", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Drops the first character and appends one, so the wrong password keeps the right length
        // and differs in content alone.
        std::string pass = c.rightPass ? rig.key() : rig.key().substr(1) + "0";
        auto s = Sock::connectTo(rig.port());
        // Greeting and login travel in one write, so the proxy has to keep the login bytes that
        // arrive along with the greeting. The name's length byte is computed per row: 9 for
        // "vkconnect", 10 for "vkconnectx".
        std::string msg = bytes({5, 1, 2, c.version, static_cast<int>(c.user.size())}) + c.user +
                          static_cast<char>(pass.size()) + pass;
        ASSERT_TRUE(s.send(msg));
        EXPECT_EQ(s.recvExact(2), bytes({5, 2}));
        EXPECT_EQ(s.recvExact(2), c.accepted ? bytes({1, 0}) : bytes({1, 1}));
        if (!c.accepted) {
            EXPECT_TRUE(s.closedByPeer());
        }
        EXPECT_EQ(rig.proxy().Stats().AuthDenied, c.accepted ? 0 : 1);
    }
}

TEST(SocksServer, RequestReplies) {
    // No key, so each request follows a bare greeting.
    struct Case {
        const char* name;
        bool upstreamSet;
        std::string request;
        std::string failMsg;
        int failReply;      // for "fail.target": the upstream's SOCKS5 reply code, 0 for none
        std::string reply;  // empty: closed without a reply
    };
    // A CONNECT by name: address type 3, a length byte, the name, then port 0x01BB, which is 443.
    // The length byte limits host to 255 characters.
    auto connectTo = [](const std::string& host) {
        return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({1, 0xBB});
    };
    // For a failed target, upstream codes 5 and 3 reach the client unchanged, while 6, or no code
    // at all, becomes 4 (host unreachable). Time-outs and protocol errors become 1, and a refused
    // upstream login becomes 2, the same as having no upstream.
    const Case cases[] = {
        {"BIND refused", true, bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 80}), "", 0,
         bytes({5, 7}) + zeroTail},
        {"unknown command", true, bytes({5, 9, 0, 1, 10, 0, 0, 1, 0, 80}), "", 0,
         bytes({5, 7}) + zeroTail},
        {"address type 5 comes before the command", true, bytes({5, 2, 0, 5, 1, 2, 3, 4, 0, 80}),
         "", 0, bytes({5, 8}) + zeroTail},
        {"address cut short", true, bytes({5, 1, 0, 1, 10, 0}), "", 0, bytes({5, 8}) + zeroTail},
        {"request version 4", true, bytes({4, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "", 0, ""},
        {"request head cut short", true, bytes({5, 1}), "", 0, ""},
        {"no upstream", false, connectTo("example.com"), "", 0, bytes({5, 2}) + zeroTail},
        {"upstream login refused", true, connectTo("fail.auth"), "bad login", 0,
         bytes({5, 2}) + zeroTail},
        {"target refused", true, connectTo("fail.target"), "", 5, bytes({5, 5}) + zeroTail},
        {"target network unreachable", true, connectTo("fail.target"), "", 3,
         bytes({5, 3}) + zeroTail},
        {"other target failure", true, connectTo("fail.target"), "", 6, bytes({5, 4}) + zeroTail},
        {"HTTP upstream's target failure", true, connectTo("fail.target"),
         "upstream HTTP proxy answered 403", 0, bytes({5, 4}) + zeroTail},
        {"upstream time-out", true, connectTo("fail.timeout"), "slow", 0, bytes({5, 1}) + zeroTail},
        {"upstream protocol", true, connectTo("fail.protocol"), "odd", 0, bytes({5, 1}) + zeroTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("");
        // Set before the client connects: failMsg is a plain string, and the dial that uses it
        // runs for the network thread.
        rig.failMsg = c.failMsg;
        rig.failReply = static_cast<std::uint8_t>(c.failReply);
        if (c.upstreamSet) {
            rig.setUpstream();
        }
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(bytes({5, 1, 0}) + c.request));
        // Nothing more comes: a request cut short ends there.
        s.shutdownWrite();
        EXPECT_EQ(s.recvExact(2), bytes({5, 0}));
        if (c.reply.empty()) {
            EXPECT_EQ(s.recvAll(), "");
        } else {
            EXPECT_EQ(s.recvExact(10), c.reply);
            EXPECT_TRUE(s.closedByPeer());
        }
    }
}

// The destination of a request reaches the dial as the upstream will be asked for it: an
// address in its one text form, a name exactly as sent.
TEST(SocksServer, RequestAddressesReachTheDial) {
    // Both are address type 4 followed by 16 bytes: 15 zeros and a 1 give ::1, while 10 zeros, FF
    // FF and four bytes give the IPv4-mapped form of 127.0.0.1.
    const std::string loop6 = bytes({4}) + std::string(15, '\0') + bytes({1});
    const std::string mapped =
        bytes({4}) + std::string(10, '\0') + bytes({0xFF, 0xFF, 127, 0, 0, 1});
    struct Case {
        const char* name;
        std::string addr;
        std::string host;
        std::uint16_t port;
    };
    // Ports are high byte first: 0x04, 0x38 is 4 * 256 + 56 = 1080.
    const Case cases[] = {
        {"ipv4", bytes({1, 10, 1, 2, 3, 0x04, 0x38}), "10.1.2.3", 1080},
        {"ipv6 loopback", loop6 + bytes({0, 80}), "::1", 80},
        {"v4-mapped as dotted", mapped + bytes({0, 80}), "127.0.0.1", 80},
        {"name keeps its case", bytes({3, 3}) + "a.B" + bytes({0, 80}), "a.B", 80},
        {"empty name", bytes({3, 0, 0, 0x50}), "", 80},
        {"port ffff", bytes({1, 1, 2, 3, 4, 0xFF, 0xFF}), "1.2.3.4", 65535},
    };
    Rig rig("");
    rig.setUpstream();
    // The rows share one rig, so its dial log grows. They run one at a time, which makes the last
    // record the current row's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(bytes({5, 1, 0, 5, 1, 0}) + c.addr));
        EXPECT_EQ(s.recvExact(2), bytes({5, 0}));
        EXPECT_EQ(s.recvExact(10).size(), 10u);
        auto d = rig.dials();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back().host, c.host);
        EXPECT_EQ(d.back().port, c.port);
    }
}

TEST(SocksServer, NoUpstreamIsRecorded) {
    Rig rig;
    auto s = Sock::connectTo(rig.port());
    EXPECT_EQ(socksConnect(s, "vkconnect", rig.key(), "example.com", 443),
              bytes({5, 2}) + zeroTail);
    auto st = rig.proxy().Stats();
    EXPECT_EQ(st.Failed, 1);
    EXPECT_EQ(st.LastErrCode, "no-upstream");
}

TEST(SocksServer, ShortHandshakesCloseSilently) {
    // Each cut ends inside a field whose length was already announced or is still due: the third
    // promises a 9-byte user name and sends one byte of it.
    const std::string cuts[] = {
        bytes({5}),                      // greeting without NMETHODS
        bytes({5, 3, 2}),                // methods cut short
        bytes({5, 1, 2, 1, 9, 'v'}),     // user name cut short
        bytes({5, 1, 2, 1, 1, 'v', 4}),  // password missing
    };
    Rig rig;
    for (const auto& cut : cuts) {
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(cut));
        // Closing just the sending side tells the proxy that no more input comes, while its answer
        // can still be read.
        s.shutdownWrite();
        auto got = s.recvAll();
        // At most the method choice; never a login status or a request reply.
        EXPECT_TRUE(got.empty() || got == bytes({5, 2})) << got.size();
    }
    // A login that never arrived in full is not a denied one, so four cut handshakes leave the
    // count at zero.
    EXPECT_EQ(rig.proxy().Stats().AuthDenied, 0);
}

TEST(SocksServer, ConnectCarriesBytesSentAheadAndCountsExactly) {
    Rig rig;
    rig.setUpstream();
    Listener origin;
    auto s = Sock::connectTo(rig.port());
    // The payload rides in the same write as the handshake, before any reply.
    auto reply = socksConnect(s, "vkconnect", rig.key(), "origin.test", origin.port(), "hello");
    EXPECT_EQ(reply, bytes({5, 0}) + zeroTail);
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.recvExact(5), "hello");
    ASSERT_TRUE(s.send(" world"));
    EXPECT_EQ(o.recvExact(6), " world");
    ASSERT_TRUE(o.send("answer!"));
    EXPECT_EQ(s.recvExact(7), "answer!");
    auto dials = rig.dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].host, "origin.test");
    EXPECT_EQ(dials[0].port, origin.port());

    // The client's close must travel through the proxy to the origin. The origin then closes too,
    // so that neither side holds the tunnel open.
    s.close();
    EXPECT_TRUE(o.closedByPeer());
    o.close();
    // The tunnel winds down on the network thread, so its end is polled for before the totals are
    // compared.
    EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
    auto st = rig.proxy().Stats();
    // "hello" and " world" make 5 + 6 = 11 bytes, including those sent ahead of the reply;
    // handshake bytes are not counted.
    EXPECT_EQ(st.BytesUp, 11);
    EXPECT_EQ(st.BytesDown, 7);
    EXPECT_GT(st.LastOK, 0);
}

}  // namespace
}  // namespace vkch::testing
