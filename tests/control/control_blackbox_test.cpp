// The control server of a real helper process, over real HTTP on loopback.

#include <gtest/gtest.h>

#include "control/route_test_cases.hpp"
#include "helper_process.hpp"
#include "state/control_api.hpp"

namespace vkch::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A running helper for each test.
class ControlBlackBox : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(h.up()) << h.failure; }
    RunningHelper h;
};

// The route table shared with the in-process test, over real HTTP to one helper. Each case
// starts from no upstream and start-on-login off, and a refusal must leave them so.
TEST_F(ControlBlackBox, TheRouteTableOverHTTP) {
    const control::ServerFacts facts{h.token, h.uiKey, h.controlPort, h.proxyPort};
    const auto cases = control::routeCases(facts);
    auto send = [&](const control::RouteCase& c) {
        SCOPED_TRACE(c.name);
        auto r = httpCall(h.controlPort, c.method, c.target, c.headers, c.body);
        auto header = [&r](const std::string& name) { return r.header(name); };
        control::expectReply(c, {r.status, header, r.body}, facts);
    };
    for (const auto& c : cases) {
        if (control::stopsServer(c)) {
            continue;
        }
        send(c);
        auto after = h.api("GET", state::route::status).json();
        if (c.status != 200) {
            EXPECT_TRUE(after["upstream"].is_null()) << c.name << ": a refusal set the upstream";
            EXPECT_EQ(after["autostart"], false) << c.name << ": a refusal set start-on-login";
        }
        EXPECT_EQ(h.api("POST", state::route::clear).status, 200);
        EXPECT_EQ(h.api("POST", state::route::autostart, R"({"enabled":false})").status, 200);
    }
    EXPECT_TRUE(h.proc->running()) << "no refusal may stop the helper";

    // Start-on-login through the platform layer, inside the test's own XDG config directory.
    auto entry = h.user.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop";
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "autostart on" : "autostart off");
        auto r = h.api("POST", state::route::autostart,
                       on ? R"({"enabled":true})" : R"({"enabled":false})");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["autostart"], on);
        EXPECT_EQ(std::filesystem::exists(entry), on);
        EXPECT_EQ(h.api("GET", state::route::status).json()["autostart"], on);
    }

    // The quit last, then a second one: both answered (unless the helper has already gone);
    // the helper then stops once and removes its state.
    for (const auto& c : cases) {
        if (control::stopsServer(c)) {
            send(c);
        }
    }
    auto again = h.api("POST", state::route::quit, "{}");
    if (again.status != 0) {
        EXPECT_EQ(again.json(), json({{"ok", true}}));
    }
    auto status = h.proc->wait(30s);
    ASSERT_TRUE(status.has_value()) << "helper did not stop after the quit";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(h.user.state()) << "state file left behind";
    auto text = h.user.log();
    EXPECT_EQ(text.find("stopped"), text.rfind("stopped")) << text;
}

TEST_F(ControlBlackBox, LogNeverCarriesLoginHostOrSecrets) {
    // A real SOCKS5 upstream with a login, so the helper also dials through it.
    const std::string user = "bbuser-7c1e";
    const std::string pass = "bbpass-5d93";
    auto socksPort = freePort();
    Process socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u",
                   user, "-P", pass});
    ASSERT_TRUE(waitForPort(socksPort, 20s));
    const std::string upstreamHost = "localhost";

    auto set = h.api("POST", state::route::upstream,
                     json({{"type", "socks5"},
                           {"host", upstreamHost},
                           {"port", socksPort},
                           {"username", user},
                           {"password", pass}})
                         .dump());
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.body.find(pass), std::string::npos) << "password echoed";
    auto localKey = set.json()["proxyAuth"]["password"].get<std::string>();

    // Traffic through the local proxy and the upstream, to a destination that answers.
    auto dest = state::controlBase(h.controlPort) + state::route::logo;
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "http://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "socks5h://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    // A second upstream with a wrong password makes the dial fail and be recorded.
    h.api("POST", state::route::upstream,
          json({{"type", "socks5"},
                {"host", upstreamHost},
                {"port", socksPort},
                {"username", user},
                {"password", pass + "x"}})
              .dump());
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "http://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    h.api("POST", state::route::quit, "{}");
    ASSERT_TRUE(h.proc->wait(30s).has_value());

    auto text = h.user.log();
    EXPECT_NE(text.find("upstream set: socks5 (login: true)"), std::string::npos) << text;
    for (const std::string& secret : {user, pass, upstreamHost, h.token, h.uiKey, localKey}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "log carries " << secret << ":\n"
                                                        << text;
    }
}

}  // namespace
}  // namespace vkch::testing
