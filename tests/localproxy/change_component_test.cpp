#include <gtest/gtest.h>

#include "rig.hpp"
#include "testsupport.hpp"
#include "util/base64.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;

// What a client sends to ask for host:port and then send "PAYLOAD", without waiting.
struct Front {
    const char* name;
    std::string (*request)(const Rig&, const std::string& host, std::uint16_t port);
};

std::string socksRequest(const Rig& rig, const std::string& host, std::uint16_t port) {
    std::string login = bytes({1, 9}) + "vkconnect" +
                        std::string(1, static_cast<char>(rig.key().size())) + rig.key();
    return bytes({5, 1, 2}) + login + bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
           bytes({port >> 8, port & 0xFF}) + "PAYLOAD";
}

std::string connectRequest(const Rig& rig, const std::string& host, std::uint16_t port) {
    auto target = host + ":" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Authorization: " + rig.basicAuth() + "\r\n\r\nPAYLOAD";
}

std::string forwardRequest(const Rig& rig, const std::string& host, std::uint16_t port) {
    auto target = host + ":" + std::to_string(port);
    return "POST http://" + target + "/ HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Authorization: " + rig.basicAuth() + "\r\nContent-Length: 7\r\n\r\nPAYLOAD";
}

// The user switches upstreams while a dial through the old one is under way. Whatever the
// old upstream answers later, nothing the client sent may reach the site through it, and
// its result must not show as the new upstream's.
TEST(UpstreamChange, ADialThatReturnsAfterAChangeCarriesNothingAndRecordsNothing) {
    const Front fronts[] = {
        {"SOCKS5 CONNECT", socksRequest},
        {"HTTP CONNECT", connectRequest},
        {"HTTP forwarding", forwardRequest},
    };
    struct Late {
        const char* name;
        const char* host;
    } lates[] = {
        {"late success", "slow.700.site.test"},
        {"late failure", "slow.700.fail.timeout"},
    };
    for (const auto& front : fronts) {
        for (const auto& late : lates) {
            SCOPED_TRACE(std::string(front.name) + ", " + late.name);
            Rig rig;
            rig.setUpstream();
            Listener origin;
            auto client = Sock::connectTo(rig.port());
            ASSERT_TRUE(client.send(front.request(rig, late.host, origin.port())));
            ASSERT_TRUE(eventually([&] { return rig.dials().size() == 1; }));
            auto before = rig.proxy().Stats();
            ASSERT_TRUE(rig.proxy().SetUpstream(
                upstream::Upstream{"socks5", "192.0.2.99", 1080, "someone", "else"}));

            // The stand-in connector reaches the site itself once the old upstream
            // answers; the connection must then be closed unused.
            if (std::string(late.name) == "late success") {
                auto site = origin.accept(5s);
                ASSERT_TRUE(site.ok());
                EXPECT_EQ(site.recvAll(5s), "");
            }
            EXPECT_TRUE(client.closedByPeer(5s));
            EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
            auto after = rig.proxy().Stats();
            EXPECT_EQ(after.Failed, before.Failed);
            EXPECT_EQ(after.LastOK, 0);
            EXPECT_EQ(after.LastErrAt, 0);
            EXPECT_EQ(after.LastErrCode, "");
            EXPECT_EQ(rig.dials().size(), 1u) << "nothing was dialed again";
        }
    }
}

}  // namespace
}  // namespace vkch::testing
