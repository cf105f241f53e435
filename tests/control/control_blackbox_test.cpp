// The control server of a real helper process, over real HTTP on loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "helper_process.hpp"
#include "route_test_cases.hpp"
#include "state/control_api.hpp"
#include "upstream_peers.hpp"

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

std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every local account can reach the control port, and the address the page opener is given
// stands on a command line that every account can read. The server serves only the user's own
// processes: another account's connection ends before a byte is read, whatever it knows.
TEST_F(ControlBlackBox, AnotherAccountGetsNoByteWhateverItKnows) {
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    ASSERT_EQ(h.user.cli({"--open"}).status, 0);
    ASSERT_TRUE(eventually([&] { return !lines(h.user.opened()).empty(); }, 10s));
    const auto opened = lines(h.user.opened()).front();
    const auto base = state::controlBase(h.controlPort);
    ASSERT_EQ(opened.rfind(base, 0), 0u) << opened;
    const auto codeTarget = opened.substr(base.size());

    auto request = [&](const std::string& method, const std::string& target,
                       const std::string& extra = "", const std::string& body = "") {
        std::string r = method + " " + target +
                        " HTTP/1.1\r\nHost: " + state::controlHost(h.controlPort) + "\r\n" + extra;
        if (method == "POST") {
            r +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        }
        return r + "Connection: close\r\n\r\n" + body;
    };
    const std::string token = std::string(state::header::token) + ": " + h.token + "\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"the page opener's one-time code", request("GET", codeTarget)},
        {"a ping with a nonce",
         request("GET", state::route::ping,
                 std::string(state::header::nonce) + ": " + std::string(64, '5') + "\r\n")},
        {"the logo", request("GET", state::route::logo)},
        {"the keyed page", request("GET", state::keyedPage(h.uiKey))},
        {"the status with the token", request("GET", state::route::status, token)},
        {"an upstream with the token",
         request("POST", state::route::upstream, token,
                 R"({"type":"socks5","host":"proxy.example.net","port":1080})")},
        {"a quit with the token", request("POST", state::route::quit, token, "{}")},
    };
    std::vector<std::string> args = {std::to_string(h.controlPort)};
    for (const auto& c : cases) {
        args.push_back(json(c.request).dump());
    }
    auto client = other.python(fileText(testsDir() / "control" / "other_client.py"), args);
    ASSERT_EQ(client->wait(60s), 0) << client->err();
    const auto replies = lines(client->out());
    ASSERT_EQ(replies.size(), std::size(cases)) << client->out() << client->err();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto reply = json::parse(replies[i], nullptr, false);
        ASSERT_TRUE(reply.is_string()) << replies[i];
        auto text = reply.get<std::string>();
        EXPECT_EQ(text, "") << "answered: " << text.substr(0, text.find('\r'));
    }

    // Nothing was spent or changed: the code still opens the page for the user, the helper
    // runs on without an upstream.
    auto own = httpCall(h.controlPort, "GET", codeTarget);
    EXPECT_EQ(own.status, 303) << own.head;
    EXPECT_EQ(own.header("Location"), state::keyedPage(h.uiKey));
    auto status = h.api("GET", state::route::status);
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(status.json()["upstream"].is_null());
    EXPECT_TRUE(h.proc->running());
}

// Each failure names itself and what to do about it, the same words wherever it shows: the
// browser's error page (and its Proxy-Status for tools), the status the page and the tray
// read, the page's failures of the last minutes, and the log.
TEST_F(ControlBlackBox, EachFailureSaysWhatToDoWhereverItShows) {
    if (auto why = UpstreamPeer::unavailable(UpstreamPeer::Kind::microsocks)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer socks(UpstreamPeer::Kind::microsocks);
    ASSERT_TRUE(socks.ready()) << socks.log();
    const auto closed = freePort();
    auto upstream = [&](const std::string& type, std::uint16_t port, const std::string& pass) {
        return json({{"type", type},
                     {"host", "127.0.0.1"},
                     {"port", port},
                     {"username", socks.user()},
                     {"password", pass}});
    };
    struct Case {
        const char* name;
        json upstream;
        std::uint16_t dest;
        std::string code;
        std::string hint;
        bool recorded;  // as the upstream's last problem (a site's failure is not the proxy's)
        std::string proxyStatus;
    };
    const Case cases[] = {
        {"wrong password", upstream("socks5", socks.port(), socks.pass() + "x"), socks.port(),
         "auth", "check the proxy login in the extension", true,
         "VarnockConnectHelper; error=proxy_configuration_error; details=\"upstream SOCKS5 "
         "proxy rejected the username or password\""},
        {"nothing listens there", upstream("socks5", closed, socks.pass()), socks.port(),
         "unreachable", "check the proxy's address and port, or your network", true,
         "VarnockConnectHelper; error=destination_unavailable; details=\"cannot reach upstream "
         "proxy\""},
        {"a SOCKS5 proxy set as HTTP", upstream("http", socks.port(), socks.pass()), socks.port(),
         "protocol", "check the proxy type", true,
         "VarnockConnectHelper; error=http_protocol_error; details=\"upstream is not an HTTP "
         "proxy (bad CONNECT reply)\""},
        {"the site refuses", upstream("socks5", socks.port(), socks.pass()), closed, "target",
         "the proxy could not reach this site", false,
         "VarnockConnectHelper; error=connection_refused; details=\"upstream: connection "
         "refused by target\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = h.api("POST", state::route::upstream, c.upstream.dump());
        ASSERT_EQ(set.status, 200) << set.body;
        auto page =
            run({"curl", "-sS", "--max-time", "30", "-w", "%header{proxy-status}", "-x",
                 "http://vkconnect:" + h.localKey + "@127.0.0.1:" + std::to_string(h.proxyPort),
                 "http://127.0.0.1:" + std::to_string(c.dest) + "/"},
                "", {}, 60s);
        EXPECT_EQ(page.out, "Varnock Connect Helper: upstream failed: " + c.code + " (" + c.hint +
                                ")\n" + c.proxyStatus);

        // A new upstream each time: its history holds this failure alone.
        auto failures = h.api("GET", state::route::history).json()["failures"];
        ASSERT_EQ(failures.size(), 1u) << failures.dump();
        EXPECT_EQ(failures[0]["code"], c.code);
        EXPECT_EQ(failures[0]["hint"], c.hint);
        EXPECT_EQ(failures[0]["count"], 1);

        auto stats = h.api("GET", state::route::status).json()["stats"];
        if (c.recorded) {
            EXPECT_EQ(stats["lastErrorCode"], c.code);
            EXPECT_EQ(stats["lastErrorHint"], c.hint);
        } else {
            EXPECT_EQ(stats["lastErrorHint"], "");
        }
        const auto prefix = "upstream failure: " + c.code + ": ";
        std::string logLine;
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& l : lines(h.user.log())) {
                    if (l.find(prefix) != std::string::npos) {
                        logLine = l;
                    }
                }
                return !logLine.empty();
            },
            10s));
        EXPECT_TRUE(logLine.ends_with(" (" + c.hint + ")")) << logLine;
    }
}

// A helper that a person started, which no browser registration leads to, offers on its page
// to register; the page's button posts the register route, which writes what --install
// writes for the browsers, and the offer goes. A helper the browser or start-on-login started
// offers nothing.
TEST(RegistrationBlackBox, APersonsHelperOffersToRegisterAndDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool browserRanHere;  // its per-user folder exists
        bool offered;
        int registerStatus;
    };
    const Case cases[] = {
        {"started by a person", {}, true, true, 200},
        {"started by a person, no browser ever ran", {}, false, true, 500},
        {"started in the background", {"--background"}, true, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningHelper h({}, 30s, c.args);
        ASSERT_TRUE(h.up()) << h.failure;
        const auto browserDir = h.user.xdgConfig() / "chromium";
        const auto manifest =
            browserDir / "NativeMessagingHosts" / "com.varnock.connect_helper.json";
        if (c.browserRanHere) {
            std::filesystem::create_directories(browserDir);
        }
        EXPECT_EQ(h.api("GET", state::route::status).json()["needsRegistration"], c.offered);

        auto reg = h.api("POST", state::route::registerHost, "{}");
        EXPECT_EQ(reg.status, c.registerStatus) << reg.body;
        if (c.registerStatus != 200) {
            EXPECT_EQ(reg.json(), json({{"ok", false},
                                        {"error",
                                         "no browser found: start your browser once, then try "
                                         "again"}}));
            EXPECT_EQ(h.api("GET", state::route::status).json()["needsRegistration"], true);
            continue;
        }
        EXPECT_EQ(reg.json()["needsRegistration"], false);
        auto written = json::parse(fileText(manifest), nullptr, false);
        ASSERT_TRUE(written.is_object()) << manifest;
        EXPECT_EQ(written["path"], helperExe().string());
        EXPECT_EQ(written["allowed_origins"],
                  json::array({"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/"}));
        EXPECT_NE(h.user.log().find("registered with the browsers"), std::string::npos);

        // A registration that leads elsewhere is none for this helper.
        written["path"] = "/opt/elsewhere/vkchelper-host";
        std::ofstream(manifest) << written.dump(2);
        EXPECT_EQ(h.api("GET", state::route::status).json()["needsRegistration"], c.offered);
    }
}

}  // namespace
}  // namespace vkch::testing
