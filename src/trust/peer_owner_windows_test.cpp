// What Windows answers, and what is asked of Wine: Wine names a socket's process only once
// that process has sent on it (so these sockets send before they are looked up), never a
// listener's or an accepted socket's, and reading its TCP tables takes seconds.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>

#include "trust/peer_owner.hpp"

namespace vkch::trust {
namespace {
namespace ip = boost::asio::ip;
using ip::tcp;
using ip::udp;

const ip::address loopbacks[] = {ip::address_v4::loopback(), ip::address_v6::loopback()};

class PeerOwnerTcpTable : public ::testing::TestWithParam<ip::address> {};

std::string familyName(const ::testing::TestParamInfo<ip::address>& p) {
    return p.param.is_v4() ? "IPv4" : "IPv6";
}

INSTANTIATE_TEST_SUITE_P(Family, PeerOwnerTcpTable, ::testing::ValuesIn(loopbacks), familyName);

TEST_P(PeerOwnerTcpTable, AClientThatHasSentIsOurs) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {GetParam(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    boost::asio::write(client, boost::asio::buffer("x", 1));
    char byte;
    boost::asio::read(server, boost::asio::buffer(&byte, 1));

    auto o = tcpPeerOwner(server);
    // Owners unknown on Windows means Wine: there a TCP lookup could tell nothing of the
    // sockets that matter (the control server's peer before it sends, a listener), and
    // would hold up the lookup's caller for seconds, so none is made.
    if (!socketOwnersKnown()) {
        EXPECT_STREQ(ownerText(o.who), "unknown");
        boost::asio::co_spawn(io, tcpPeerOwnerAsync(server), [](std::exception_ptr, SocketOwner a) {
            EXPECT_STREQ(ownerText(a.who), "unknown");
        });
        io.run();
        return;
    }
    EXPECT_STREQ(ownerText(o.who), "us");
    EXPECT_EQ(o.account.rfind("S-1-", 0), 0u) << o.account;

    const auto clientLocal = client.local_endpoint();
    const auto serverLocal = server.local_endpoint();
    client.close();
    boost::system::error_code ec;
    boost::asio::read(server, boost::asio::buffer(&byte, 1), ec);
    server.close();
    EXPECT_STREQ(ownerText(tcpSocketOwner(clientLocal, serverLocal).who), "unknown")
        << "once closed";
}

TEST(PeerOwnerTables, AUdpSenderThatHasSentIsOurs) {
    boost::asio::io_context io;
    for (const auto& lo : loopbacks) {
        SCOPED_TRACE(lo.to_string());
        udp::socket receiver(io, {lo, 0});
        udp::socket sender(io, {lo, 0});
        sender.send_to(boost::asio::buffer("x", 1), receiver.local_endpoint());
        char byte;
        udp::endpoint from;
        receiver.receive_from(boost::asio::buffer(&byte, 1), from);

        EXPECT_STREQ(ownerText(udpSenderOwner(from, receiver.local_endpoint()).who), "us");
        sender.close();
        EXPECT_STREQ(ownerText(udpSenderOwner(from, receiver.local_endpoint()).who), "unknown")
            << "once closed";
    }
}

}  // namespace
}  // namespace vkch::trust
