/*
 * Opens real sockets inside the test process and checks the owner reported for them: us while this
 * process holds a matching socket, unknown where none covers the address asked for or it has been
 * closed. Both ends live in one thread and use blocking calls, so the order of steps matters: a
 * listener must be listening before the connect, and a datagram must be sent before it is
 * received. Ports are bound as 0 and read back from the socket, so the cases do not depend on a
 * fixed port being free. The fixture picks the source of the answers before a test body runs and
 * resets it afterwards.
 */
#include "trust/peer_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <optional>
#include <string>

#include "util/sys.hpp"

namespace vkch::trust {
namespace {
namespace ip = boost::asio::ip;
using ip::tcp;
using ip::udp;

// Each lookup runs against the kernel's answer and against the socket tables read the way
// the fallback reads them (the same thing on systems without a fallback).
class PeerOwner : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs.
        if (!socketOwnersKnown()) {
            GTEST_SKIP() << "this system does not tell who holds a socket (macOS; Wine names "
                            "the process of a socket only once it has sent on it)";
        }
        // False asks for the kernel's answer, true for the socket tables.
        readSocketTablesForTest(GetParam());
    }
    // Without the reset, a run on the tables would leave the switch on for whatever test comes
    // next in the process.
    void TearDown() override { readSocketTablesForTest(false); }

    // Never run, since the tests make only synchronous calls. As a fixture member it outlives the
    // sockets, which are locals of the test bodies.
    boost::asio::io_context io;
};

// Gives readable test names in place of an index, for example
// Source/PeerOwner.NothingListeningHasNoOwner/Tables. Names must be unique within the suite and
// hold no spaces or dashes.
std::string paramName(const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "Tables" : "Diagnostics";
}

INSTANTIATE_TEST_SUITE_P(Source, PeerOwner, ::testing::Bool(), paramName);

struct Family {
    const char* name;
    ip::address loopback;
};

const Family families[] = {
    {"IPv4", ip::address_v4::loopback()},
    {"IPv6", ip::address_v6::loopback()},
};

TEST_P(PeerOwner, OurOwnConnectionIsOursFromBothEnds) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        tcp::acceptor acceptor(io, {f.loopback, 0});
        tcp::socket client(io);
        // Returns once the kernel has completed the handshake and queued the connection on the
        // listener, so the same thread can call accept afterwards without a deadlock.
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();

        EXPECT_STREQ(ownerText(tcpPeerOwner(server).who), "us") << "the client, seen by the server";
        EXPECT_STREQ(ownerText(tcpPeerOwner(client).who), "us") << "the server, seen by the client";
        // Asks for the client's own socket by giving its local end first and its remote end
        // second; the two lookups above start from the opposite end instead.
        auto own = tcpSocketOwner(client.local_endpoint(), client.remote_endpoint());
        EXPECT_STREQ(ownerText(own.who), "us");
        EXPECT_TRUE(own.ours());
        EXPECT_FALSE(own.account.empty());
    }
}

// An IPv4 client of a dual-stack listener: the server sees the client as ::ffff:127.0.0.1.
TEST_P(PeerOwner, AnIPv4MappedPeerIsLookedUpAsIPv4) {
    // Opened without an endpoint because the IPv6-only option has to be set before the bind; the
    // constructor that takes an endpoint would bind and listen at once.
    tcp::acceptor acceptor(io, tcp::v6());
    acceptor.set_option(ip::v6_only(false));
    acceptor.bind({ip::address_v6::any(), 0});
    acceptor.listen();
    tcp::socket client(io);
    client.connect({ip::address_v4::loopback(), acceptor.local_endpoint().port()});
    tcp::socket server = acceptor.accept();
    // Makes sure the server really sees an IPv6 address, as otherwise the lookup would not
    // exercise the mapped form.
    ASSERT_TRUE(server.remote_endpoint().address().is_v6());
    EXPECT_STREQ(ownerText(tcpPeerOwner(server).who), "us");
    EXPECT_STREQ(ownerText(tcpPeerOwner(client).who), "us");
}

// A connection the server has not accepted yet belongs to the listener's account.
TEST_P(PeerOwner, TheServerEndOfAConnectionNotYetAcceptedIsItsListeners) {
    // With no accept call, the server end exists only in the listener's queue and no descriptor
    // refers to it.
    tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    EXPECT_STREQ(ownerText(tcpPeerOwner(client).who), "us");
}

// Once closed, no end has an owner: not the TIME-WAIT remains (which the system reports as
// held by uid 0, i.e. ours when the tests run as root), and not the listener still open on
// the server's port.
TEST_P(PeerOwner, AClosedConnectionHasNoOwner) {
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        tcp::acceptor acceptor(io, {f.loopback, 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        // Both endpoints are saved while the sockets are open, since a closed socket can no longer
        // report them.
        const auto clientLocal = client.local_endpoint();
        const auto serverLocal = server.local_endpoint();
        // The client closes first, so its end is the one left in TIME-WAIT. Reading until end of
        // file proves that its close has reached the server before the server closes too.
        client.close();
        char byte;
        boost::system::error_code ec;
        server.read_some(boost::asio::buffer(&byte, 1), ec);
        ASSERT_EQ(ec, boost::asio::error::eof);
        server.close();

        // Swapping the pair asks for the other end. The acceptor is still in scope, so a listener
        // on the server's port exists during all three lookups.
        EXPECT_STREQ(ownerText(tcpSocketOwner(clientLocal, serverLocal).who), "unknown");
        EXPECT_STREQ(ownerText(tcpSocketOwner(serverLocal, clientLocal).who), "unknown");
        EXPECT_STREQ(ownerText(tcpPeerOwner(clientLocal, serverLocal).who), "unknown");
    }
}

TEST_P(PeerOwner, ListenersThatTakeConnectionsToALoopbackAddress) {
    struct Case {
        const char* name;
        ip::address bind;
        // Left empty, the option is not touched and the system default stays.
        std::optional<bool> v6only;
        ip::address target;
        Owner expect;
    };
    const auto lo4 = ip::address(ip::address_v4::loopback());
    const auto lo6 = ip::address(ip::address_v6::loopback());
    const auto any4 = ip::address(ip::address_v4::any());
    const auto any6 = ip::address(ip::address_v6::any());
    const auto other4 = ip::make_address("127.0.0.2");
    const Case cases[] = {
        {"127.0.0.1", lo4, {}, lo4, Owner::Us},
        {"0.0.0.0", any4, {}, lo4, Owner::Us},
        {"dual-stack [::]", any6, false, lo4, Owner::Us},
        {"dual-stack [::] for [::1]", any6, false, lo6, Owner::Us},
        {"[::1] for [::1]", lo6, {}, lo6, Owner::Us},
        {
            "[::ffff:127.0.0.1]",
            ip::make_address("::ffff:127.0.0.1"),
            false,
            lo4,
            Owner::Us,
        },
        {"[::1] for 127.0.0.1", lo6, {}, lo4, Owner::Unknown},
        {"0.0.0.0 for [::1]", any4, {}, lo6, Owner::Unknown},
        {"127.0.0.2 for 127.0.0.1", other4, {}, lo4, Owner::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::acceptor acceptor(io, c.bind.is_v4() ? tcp::v4() : tcp::v6());
        if (c.v6only) {
            acceptor.set_option(ip::v6_only(*c.v6only));
        }
        // Taking the error code instead of an exception lets a failed bind be reported for its row
        // while the remaining rows still run.
        boost::system::error_code ec;
        acceptor.bind({c.bind, 0}, ec);
        if (ec) {
            ADD_FAILURE() << "bind: " << ec.message();
            continue;
        }
        acceptor.listen();
        const auto port = acceptor.local_endpoint().port();
        EXPECT_STREQ(ownerText(tcpListenerOwner({c.target, port}).who), ownerText(c.expect));
    }
}

TEST_P(PeerOwner, NothingListeningHasNoOwner) {
    std::uint16_t port = 0;
    {
        // Borrows a free port and closes the listener at the end of the scope, leaving a number
        // that nothing here listens on.
        tcp::acceptor probe(io, {ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    EXPECT_STREQ(ownerText(tcpListenerOwner({ip::address_v4::loopback(), port}).who), "unknown");
}

TEST_P(PeerOwner, OurListenerOnAnyAddressIsOurs) {
    tcp::acceptor acceptor(io, {ip::address_v4::any(), 0});
    const tcp::endpoint loopback{ip::address_v4::loopback(), acceptor.local_endpoint().port()};
    EXPECT_STREQ(ownerText(tcpListenerOwner(loopback).who), "us");
}

// A client's connection to a listener is not the listener: the lookup of a listener on the
// client's port finds none even while the connection is open.
TEST_P(PeerOwner, AConnectionIsNoListener) {
    tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // This port does belong to an open socket of ours, so a lookup that matched on the port alone
    // would wrongly answer us.
    EXPECT_STREQ(ownerText(tcpListenerOwner(client.local_endpoint()).who), "unknown");
}

TEST_P(PeerOwner, OurOwnUdpSenderIsOurs) {
    struct Case {
        const char* name;
        ip::address receiverBind;
        ip::address senderBind;
        std::optional<bool> v6only;
        bool connect;
        ip::address sendTo;  // when the receiver is bound to an unspecified address
    };
    const auto lo4 = ip::address(ip::address_v4::loopback());
    const auto lo6 = ip::address(ip::address_v6::loopback());
    const auto any4 = ip::address(ip::address_v4::any());
    const auto any6 = ip::address(ip::address_v6::any());
    const Case cases[] = {
        {"bound to 127.0.0.1", lo4, lo4, {}, false, {}},
        {"bound to 0.0.0.0", lo4, any4, {}, false, {}},
        {"connected", lo4, lo4, {}, true, {}},
        {"dual-stack [::] to 127.0.0.1", lo4, any6, false, false, {}},
        {"IPv6", lo6, lo6, {}, false, {}},
        {"IPv6 connected from [::]", lo6, any6, {}, true, {}},
        {"to a receiver on 0.0.0.0", any4, lo4, {}, false, lo4},
        {"to a receiver on dual-stack [::]", any6, lo4, {}, false, lo4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udp::socket receiver(io, c.receiverBind.is_v4() ? udp::v4() : udp::v6());
        if (c.receiverBind.is_v6()) {
            receiver.set_option(ip::v6_only(false));
        }
        receiver.bind({c.receiverBind, 0});
        const auto port = receiver.local_endpoint().port();
        const udp::endpoint dest{c.sendTo.is_unspecified() ? c.receiverBind : c.sendTo, port};

        udp::socket sender(io, c.senderBind.is_v4() ? udp::v4() : udp::v6());
        if (c.v6only) {
            sender.set_option(ip::v6_only(*c.v6only));
        }
        sender.bind({c.senderBind, 0});
        // A dual-stack socket reaches an IPv4 receiver through the mapped address.
        udp::endpoint to = dest;
        if (c.senderBind.is_v6() && dest.address().is_v4()) {
            to = {ip::make_address_v6(ip::v4_mapped, dest.address().to_v4()), port};
        }
        // Connecting fixes the sender's local and remote addresses in the kernel: bound to [::]
        // and connected to ::1, it gets ::1 as its local address. An unconnected sender keeps its
        // wildcard address, so the lookup must match that as well.
        if (c.connect) {
            sender.connect(to);
            sender.send(boost::asio::buffer("x", 1));
        } else {
            sender.send_to(boost::asio::buffer("x", 1), to);
        }
        char byte;
        udp::endpoint from;
        // Fills in the source address of the datagram, which is a concrete one even for a sender
        // bound to 0.0.0.0. On the dual-stack receiver it arrives as ::ffff:127.0.0.1.
        receiver.receive_from(boost::asio::buffer(&byte, 1), from);

        EXPECT_STREQ(ownerText(udpSenderOwner(from, receiver.local_endpoint()).who), "us")
            << "from " << from;
        // UDP has no TIME-WAIT, so nothing of the sender remains to be found, though the receiver
        // is still open.
        sender.close();
        EXPECT_STREQ(ownerText(udpSenderOwner(from, receiver.local_endpoint()).who), "unknown")
            << "after the sender closed";
    }
}

}  // namespace
}  // namespace vkch::trust
