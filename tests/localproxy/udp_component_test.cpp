/*
 * Checks SOCKS5 UDP ASSOCIATE end to end: a TCP client asks the proxy for an association, the
 * proxy asks a scripted upstream for one, and datagrams then pass between the client's socket and
 * the upstream's relay socket. The script runs on its own thread, because the client's call blocks
 * until the proxy has heard from the upstream. Two ports matter afterwards: the one in the reply,
 * where the client sends, and the one the relay sees as sender, where answers go. Datagrams that
 * must be dropped are proved by a short wait in which nothing arrives, and closing either TCP
 * connection must end the other.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "testsupport.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;

// A blocking IPv4 datagram socket, bound on construction and owning its descriptor until
// destruction. Its port is known before anything is sent, so a request can name it.
class Udp {
public:
    explicit Udp(const char* ip = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel to pick a free one, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd); }
    void sendTo(std::uint16_t to, const std::string& d, const char* ip = "127.0.0.1") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    /// The next datagram and its sender port, or nothing within the wait.
    std::optional<std::pair<std::string, std::uint16_t>> recv(std::chrono::milliseconds wait = 5s) {
        pollfd p{fd, POLLIN, 0};
        // Zero is a time-out and a negative value an error; both come back as nothing. An empty
        // datagram is different: it gives a pair with an empty string.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return std::nullopt;
        }
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
        char buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        return std::make_pair(std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port));
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// A SOCKS5 upstream scripted byte by byte: it grants one UDP ASSOCIATE with the wildcard
// bound address, so the relay address must come from the connection itself.
struct FakeUpstream {
    Listener ln;
    Udp relay;
    Sock ctl;

    // Plays the upstream's side in order: greeting, login, request, reply. It picks login without
    // looking at the offered methods and accepts whatever name and password come. True means the
    // script reached its end, even when rep is a refusal.
    bool grant(std::uint8_t rep = 0) {
        ctl = ln.accept();
        auto head = ctl.recvExact(2);
        if (head.size() != 2) {
            return false;
        }
        // The cast keeps a count of 128 or more from turning negative where char is signed.
        ctl.recvExact(static_cast<std::uint8_t>(head[1]));
        ctl.send(bytes({5, 2}));
        auto lh = ctl.recvExact(2);
        ctl.recvExact(static_cast<std::uint8_t>(lh[1]));
        auto pl = ctl.recvExact(1);
        ctl.recvExact(static_cast<std::uint8_t>(pl[0]));
        ctl.send(bytes({1, 0}));
        auto req = ctl.recvExact(10);
        // The proxy must ask with address and port zero, even when its own client named a port.
        if (req != bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) {
            return false;
        }
        // The port goes high byte first: 40000 is sent as 156, 64.
        ctl.send(bytes({5, rep, 0, 1, 0, 0, 0, 0, relay.port >> 8, relay.port & 0xFF}));
        return true;
    }
};

// UDP ASSOCIATE, naming the port the client will send from (0: none).
std::string associate(Sock& s, const std::string& key, std::uint16_t from = 0) {
    // Login version 1, then 9, the length of "vkconnect"; the key's length must fit in one byte as
    // well.
    std::string login = bytes({1, 9}) + "vkconnect" + static_cast<char>(key.size()) + key;
    s.send(bytes({5, 1, 2}) + login + bytes({5, 3, 0, 1, 0, 0, 0, 0, from >> 8, from & 0xFF}));
    // The method choice (5, 2) and the login status (1, 0) are read together. Anything else is
    // returned with a prefix, so the caller's comparison fails and shows what came.
    auto head = s.recvExact(4);
    if (head != bytes({5, 2, 1, 0})) {
        return "handshake:" + head;
    }
    return s.recvExact(10);
}

TEST(UdpRelay, SetupRefusals) {
    struct Case {
        const char* name;
        std::optional<std::string> type;
        std::string reply;
    };
    // An HTTP or HTTPS upstream gives 7, command not supported; a missing or unreachable one gives
    // 1. A CONNECT without an upstream is answered with 2 instead.
    const Case cases[] = {
        {"http upstream", "http", bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"https upstream", "https", bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"no upstream", std::nullopt, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"upstream unreachable", "socks5", bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.type) {
            rig.setUpstream(*c.type);
        }
        Listener closedPort;  // nothing accepts once it is gone
        rig.proxyPort = freePort();
        auto s = Sock::connectTo(rig.port());
        EXPECT_EQ(associate(s, rig.key()), c.reply);
        EXPECT_TRUE(s.closedByPeer());
        if (!c.type) {
            EXPECT_EQ(rig.proxy().Stats().LastErrCode, "no-upstream");
        }
    }
}

TEST(UdpRelay, UpstreamRefusalUsesItsReplyCode) {
    Rig rig;
    rig.setUpstream();
    FakeUpstream up;
    rig.proxyPort = up.ln.port();
    auto s = Sock::connectTo(rig.port());
    // The script needs its own thread: the proxy cannot answer the client before the upstream has
    // answered it.
    std::thread script([&] { up.grant(5); });
    EXPECT_EQ(associate(s, rig.key()), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    script.join();
    EXPECT_TRUE(s.closedByPeer());
}

TEST(UdpRelay, DatagramsBothWays) {
    Rig rig;
    rig.setUpstream();
    FakeUpstream up;
    rig.proxyPort = up.ln.port();
    auto s = Sock::connectTo(rig.port());
    std::thread script([&] { EXPECT_TRUE(up.grant()); });
    auto reply = associate(s, rig.key());
    script.join();
    // Stops the test before bytes 8 and 9 of a short reply are read.
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    std::uint16_t local = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) |
                                                     static_cast<std::uint8_t>(reply[9]));

    Udp client;
    Udp other;
    // A runt binds the association to its sender, and is itself dropped.
    client.sendTo(local, "abc");
    // Well formed, so the sender's port is the sole reason to drop it: the request named no port,
    // and the runt has already tied the association to client.
    other.sendTo(local, bytes({0, 0, 0, 1, 9, 9, 9, 9, 0, 53}) + "from another port");
    client.sendTo(local, bytes({0, 0, 1, 1, 9, 9, 9, 9, 0, 53}) + "fragment");
    // 7 is not a SOCKS5 address type. The datagram must still arrive unchanged, which shows that
    // the proxy leaves judging the address to the upstream.
    const std::string good = bytes({0, 0, 0, 7}) + "any address type, byte for byte";
    client.sendTo(local, good);
    auto atRelay = up.relay.recv();
    ASSERT_TRUE(atRelay);
    EXPECT_EQ(atRelay->first, good);  // the first to arrive is the good one
    EXPECT_FALSE(up.relay.recv(200ms));
    // The runt, the other port's datagram and the fragment add nothing to the count.
    EXPECT_EQ(rig.proxy().Stats().BytesUp, static_cast<std::int64_t>(good.size()));

    // The port the proxy sends from towards the relay; it is not the one the client sends to.
    std::uint16_t helperUdp = atRelay->second;
    // The relay may answer from another port of its address; another address is ignored.
    Udp relayOtherPort;
    Udp stranger("127.0.0.2");
    stranger.sendTo(helperUdp, "not the relay");
    relayOtherPort.sendTo(helperUdp, "answer");
    auto back = client.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "answer");
    EXPECT_EQ(back->second, local);
    EXPECT_FALSE(client.recv(200ms));
    EXPECT_FALSE(other.recv(100ms));
    EXPECT_EQ(rig.proxy().Stats().BytesDown, 6);

    // The client's TCP connection ends the association and the upstream's control link.
    s.close();
    EXPECT_TRUE(up.ctl.closedByPeer());
}

// Reads the port from the last two bytes of a 10-byte reply, high byte first; the reply must be
// that long.
std::uint16_t portOf(const std::string& reply) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) |
                                      static_cast<std::uint8_t>(reply[9]));
}

// Another local process that learns the association's port must not get its datagrams
// through the user's upstream, nor lock the real client out by sending first.
TEST(UdpRelay, AnAssociationBelongsToItsClient) {
    struct Case {
        const char* name;
        bool namePort;           // whether the request names the client's UDP port
        const char* strangerIP;  // where the first sender sits
    };
    // Without a named port, the row needs another address: a socket on the client's own address
    // could claim the association by sending first, as the runt does in DatagramsBothWays.
    const Case cases[] = {
        {"named port: another port on the same address", true, "127.0.0.1"},
        {"named port: another loopback address", true, "127.0.0.2"},
        {"no port: another loopback address", false, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.setUpstream();
        FakeUpstream up;
        rig.proxyPort = up.ln.port();
        // Bound before the association is requested, since the request may have to name its port.
        Udp client;
        Udp stranger(c.strangerIP);
        auto s = Sock::connectTo(rig.port());
        std::thread script([&] { EXPECT_TRUE(up.grant()); });
        auto reply = associate(s, rig.key(), c.namePort ? client.port : 0);
        script.join();
        ASSERT_EQ(reply.substr(0, 2), bytes({5, 0}));
        auto local = portOf(reply);

        const std::string theirs = bytes({0, 0, 0, 1, 9, 9, 9, 9, 0, 53}) + "stranger";
        // Sent before the client's datagram and just as well formed, so a proxy that bound to the
        // first sender would forward this one and drop the client's.
        stranger.sendTo(local, theirs);
        const std::string ours = bytes({0, 0, 0, 1, 9, 9, 9, 9, 0, 53}) + "client";
        client.sendTo(local, ours);
        auto atRelay = up.relay.recv();
        ASSERT_TRUE(atRelay);
        EXPECT_EQ(atRelay->first, ours);
        EXPECT_FALSE(up.relay.recv(200ms)) << "the stranger's datagram was dropped";

        // Answers go to the client, never to the stranger.
        Udp relayPeer;
        relayPeer.sendTo(atRelay->second, "answer");
        auto back = client.recv();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, "answer");
        EXPECT_FALSE(stranger.recv(100ms));
    }
}

TEST(UdpRelay, UpstreamClosingItsControlConnectionEndsTheAssociation) {
    Rig rig;
    rig.setUpstream();
    FakeUpstream up;
    rig.proxyPort = up.ln.port();
    auto s = Sock::connectTo(rig.port());
    std::thread script([&] { EXPECT_TRUE(up.grant()); });
    EXPECT_EQ(associate(s, rig.key()).substr(0, 2), bytes({5, 0}));
    script.join();
    // The opposite direction to the end of DatagramsBothWays: here the upstream's control link
    // goes first, and the client's TCP connection must follow.
    up.ctl.close();
    EXPECT_TRUE(s.closedByPeer());
}

}  // namespace
}  // namespace vkch::testing
