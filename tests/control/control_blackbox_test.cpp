// The control server of a real helper process, over real HTTP on loopback.
#include <fstream>

#include <gtest/gtest.h>

#include "helper_process.hpp"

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

TEST_F(ControlBlackBox, EveryRouteAnswersAsSpecifiedOverHTTP) {
    const std::string own = "127.0.0.1:" + std::to_string(h.controlPort);
    const json unauthorized = {{"ok", false}, {"error", "unauthorized"}};
    const json onlyJSON = {{"ok", false}, {"error", "POST application/json only"}};
    const json badJSON = {{"ok", false}, {"error", "bad json"}};
    const std::string upstreamBody =
        R"({"type":"socks5","host":"upstream.example.net","port":1080,"username":"u","password":"p"})";
    struct Row {
        const char* name;
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;
        std::string body;
        int status;
        std::string contentType;
        // Exact JSON or text body; empty: checked by `check`.
        json wantJSON;
        std::string wantText;
        std::function<void(const HttpReply&)> check;
    };
    auto tok = std::map<std::string, std::string>{{"X-VK-Token", h.token}};
    auto tokJSON = std::map<std::string, std::string>{{"X-VK-Token", h.token},
                                                      {"Content-Type", "application/json"}};
    auto isStatus = [&](const HttpReply& r) {
        auto j = r.json();
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["proxyPort"], h.proxyPort);
        EXPECT_EQ(j["proxyAuth"]["username"], "vkconnect");
    };
    const std::vector<Row> rows = {
        {"logo",
         "GET",
         "/logo.png",
         {},
         "",
         200,
         "image/png",
         nullptr,
         "",
         [](const HttpReply& r) { EXPECT_TRUE(r.body.starts_with("\x89PNG")); }},
        {"page",
         "GET",
         "/?k=" + h.uiKey,
         {},
         "",
         200,
         "text/html; charset=utf-8",
         nullptr,
         "",
         [&](const HttpReply& r) {
             EXPECT_EQ(r.header("Content-Security-Policy"),
                       "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                       "script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'");
             EXPECT_EQ(r.header("Cache-Control"), "no-store");
             EXPECT_NE(r.body.find("\"" + h.token + "\""), std::string::npos);
         }},
        {"page at /status",
         "GET",
         "/status?k=" + h.uiKey,
         {},
         "",
         200,
         "text/html; charset=utf-8",
         nullptr,
         "",
         nullptr},
        {"page without key",
         "GET",
         "/",
         {},
         "",
         403,
         "text/plain; charset=utf-8",
         nullptr,
         "Varnock Connect Helper v1.0.1\nOpen this page with \"VarnockConnectHelper --open\", or "
         "from the Varnock Connect extension.\n",
         nullptr},
        {"ping",
         "GET",
         "/api/ping",
         tok,
         "",
         200,
         "application/json",
         {{"ok", true}, {"version", "1.0.1"}},
         "",
         nullptr},
        {"ping without token",
         "GET",
         "/api/ping",
         {},
         "",
         401,
         "application/json",
         unauthorized,
         "",
         nullptr},
        {"status", "GET", "/api/status", tok, "", 200, "application/json", nullptr, "", isStatus},
        {"status by POST", "POST", "/api/status", tok, "", 200, "application/json", nullptr, "",
         isStatus},
        {"upstream by GET", "GET", "/api/upstream", tokJSON, upstreamBody, 415, "application/json",
         onlyJSON, "", nullptr},
        {"upstream as text",
         "POST",
         "/api/upstream",
         {{"X-VK-Token", h.token}, {"Content-Type", "text/plain"}},
         upstreamBody,
         415,
         "application/json",
         onlyJSON,
         "",
         nullptr},
        {"upstream bad json", "POST", "/api/upstream", tokJSON, "{\"type\":", 400,
         "application/json", badJSON, "", nullptr},
        {"upstream invalid",
         "POST",
         "/api/upstream",
         tokJSON,
         R"({"type":"socks5","host":"upstream.example.net","port":70000})",
         400,
         "application/json",
         {{"ok", false}, {"error", "invalid port"}},
         "",
         nullptr},
        {"upstream", "POST", "/api/upstream", tokJSON, upstreamBody, 200, "application/json",
         nullptr, "",
         [](const HttpReply& r) {
             EXPECT_EQ(r.json()["upstream"], json({{"type", "socks5"},
                                                   {"host", "upstream.example.net"},
                                                   {"port", 1080},
                                                   {"hasLogin", true}}));
             EXPECT_EQ(r.json()["udp"], true);
         }},
        {"upstream without token",
         "POST",
         "/api/upstream",
         {{"Content-Type", "application/json"}},
         upstreamBody,
         401,
         "application/json",
         unauthorized,
         "",
         nullptr},
        {"clear by GET",
         "GET",
         "/api/clear",
         tok,
         "",
         405,
         "application/json",
         {{"ok", false}},
         "",
         nullptr},
        {"clear", "POST", "/api/clear", tok, "", 200, "application/json", nullptr, "",
         [](const HttpReply& r) { EXPECT_TRUE(r.json()["upstream"].is_null()); }},
        {"autostart by GET", "GET", "/api/autostart", tokJSON, R"({"enabled":false})", 415,
         "application/json", onlyJSON, "", nullptr},
        {"autostart bad json", "POST", "/api/autostart", tokJSON, R"({"enabled":"no"})", 400,
         "application/json", badJSON, "", nullptr},
        {"quit by GET",
         "GET",
         "/api/quit",
         tok,
         "",
         405,
         "application/json",
         {{"ok", false}},
         "",
         nullptr},
        {"quit without token",
         "POST",
         "/api/quit",
         {},
         "",
         401,
         "application/json",
         unauthorized,
         "",
         nullptr},
        {"api root",
         "GET",
         "/api/",
         tok,
         "",
         404,
         "application/json",
         {{"ok", false}, {"error", "not found"}},
         "",
         nullptr},
        {"unknown api",
         "GET",
         "/api/nothing",
         tok,
         "",
         404,
         "application/json",
         {{"ok", false}, {"error", "not found"}},
         "",
         nullptr},
        {"api root without token",
         "GET",
         "/api/",
         {},
         "",
         401,
         "application/json",
         unauthorized,
         "",
         nullptr},
        {"other path", "GET", "/api", tok, "", 404, "text/plain; charset=utf-8", nullptr,
         "404 page not found\n", nullptr},
        {"host without port",
         "GET",
         "/api/ping",
         {{"X-VK-Token", h.token}, {"Host", "127.0.0.1"}},
         "",
         403,
         "text/plain; charset=utf-8",
         nullptr,
         "forbidden\n",
         nullptr},
        {"host in capitals",
         "GET",
         "/logo.png",
         {{"Host", "LOCALHOST:" + std::to_string(h.controlPort)}},
         "",
         403,
         "text/plain; charset=utf-8",
         nullptr,
         "forbidden\n",
         nullptr},
        {"foreign origin",
         "POST",
         "/api/quit",
         {{"X-VK-Token", h.token}, {"Origin", "null"}},
         "",
         403,
         "text/plain; charset=utf-8",
         nullptr,
         "forbidden\n",
         nullptr},
        {"own origin",
         "GET",
         "/api/ping",
         {{"X-VK-Token", h.token}, {"Origin", "http://" + own}},
         "",
         200,
         "application/json",
         {{"ok", true}, {"version", "1.0.1"}},
         "",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = httpCall(h.controlPort, row.method, row.target, row.headers, row.body);
        EXPECT_EQ(r.status, row.status) << r.head << "\n" << r.body;
        EXPECT_EQ(r.header("Content-Type"), row.contentType);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        if (!row.wantJSON.is_null()) {
            EXPECT_EQ(r.json(), row.wantJSON);
        }
        if (!row.wantText.empty()) {
            EXPECT_EQ(r.body, row.wantText);
        }
        if (row.check) {
            row.check(r);
        }
    }
    EXPECT_TRUE(h.proc->running()) << "no refusal may stop the helper";

    // Start-on-login through the platform layer, inside the test's own XDG config directory.
    auto entry = std::filesystem::path(h.user.env.at("XDG_CONFIG_HOME")) / "autostart" /
                 "VarnockConnectHelper.desktop";
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "autostart on" : "autostart off");
        auto r =
            h.api("POST", "/api/autostart", on ? R"({"enabled":true})" : R"({"enabled":false})");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["autostart"], on);
        EXPECT_EQ(std::filesystem::exists(entry), on);
        EXPECT_EQ(h.api("GET", "/api/status").json()["autostart"], on);
    }

    // Two quits in a row: both answered; the helper then stops once and removes its state.
    auto q1 = h.api("POST", "/api/quit", "{}");
    auto q2 = h.api("POST", "/api/quit", "{}");
    EXPECT_EQ(q1.status, 200);
    EXPECT_EQ(q1.json(), json({{"ok", true}}));
    if (q2.status != 0) {  // the helper may already be gone
        EXPECT_EQ(q2.json(), json({{"ok", true}}));
    }
    auto status = h.proc->wait(30s);
    ASSERT_TRUE(status.has_value()) << "helper did not stop after /api/quit";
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

    auto set = h.api("POST", "/api/upstream",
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
    auto dest = "http://127.0.0.1:" + std::to_string(h.controlPort) + "/logo.png";
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "http://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "socks5h://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    // A second upstream with a wrong password makes the dial fail and be recorded.
    h.api("POST", "/api/upstream",
          json({{"type", "socks5"},
                {"host", upstreamHost},
                {"port", socksPort},
                {"username", user},
                {"password", pass + "x"}})
              .dump());
    run({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-x",
         "http://vkconnect:" + localKey + "@127.0.0.1:" + std::to_string(h.proxyPort), dest},
        "", {}, 40s);
    h.api("POST", "/api/quit", "{}");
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
