// The status page in a real browser: headless Chromium renders it from a running helper,
// and from saved copies whose fetch is replaced to reach the states a live helper cannot.
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "util/version.hpp"
#include "versioned.hpp"

#include <gtest/gtest.h>

#include "chromium.hpp"
#include "helper_process.hpp"
#include "state/control_api.hpp"
#include "upstream_peers.hpp"

namespace vkch::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const chromium = chromiumPath;
// The sign between a failure's count and its words, and the arrows of the traffic rates.
const std::string times = "\xc3\x97";
const std::string downArrow = "\xe2\x86\x93";
const std::string upArrow = "\xe2\x86\x91";

// The DOM after the page's scripts ran for a while, or nothing when Chromium failed; laid
// out for a window of the given width.
std::optional<std::string> dumpDom(const std::string& url, int width = 800) {
    TempDir profile;
    auto argv = chromiumHeadless(profile.path());
    argv.insert(argv.end(),
                {"--virtual-time-budget=10000", "--window-size=" + std::to_string(width) + ",1200",
                 "--dump-dom", url});
    auto r = run(argv, "", {{"HOME", profile.str()}}, 120s);
    if (r.status != 0 || r.out.empty()) {
        ADD_FAILURE() << "chromium failed (" << r.status << "): " << r.err;
        return std::nullopt;
    }
    return r.out;
}

// The text of the element with the given id (first text up to the next tag, entities kept).
std::string textOf(const std::string& dom, const std::string& id) {
    auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        return "<missing>";
    }
    auto open = dom.find('>', at);
    auto close = dom.find("</div>", open);
    std::string inner = dom.substr(open + 1, close - open - 1);
    std::string out;
    bool tag = false;
    for (char c : inner) {
        if (c == '<') {
            tag = true;
        } else if (c == '>') {
            tag = false;
        } else if (!tag) {
            out.push_back(c);
        }
    }
    return out;
}

// The value of an attribute of the element with the given id (entities kept), or "<missing>".
std::string attrOf(const std::string& dom, const std::string& id, const std::string& name) {
    auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        return "<missing>";
    }
    auto start = dom.rfind('<', at);
    auto tag = dom.substr(start, dom.find('>', at) - start);
    auto a = tag.find(" " + name + "=\"");
    if (a == std::string::npos) {
        return "<missing>";
    }
    a += name.size() + 3;
    return tag.substr(a, tag.find('"', a) - a);
}

// The text of the element with the given id and of everything inside it, up to its own end
// tag (elements of the same name inside it are not expected).
std::string allTextOf(const std::string& dom, const std::string& id, const std::string& tagName) {
    auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        return "<missing>";
    }
    auto open = dom.find('>', at);
    auto close = dom.find("</" + tagName + ">", open);
    std::string out;
    bool tag = false;
    for (char c : dom.substr(open + 1, close - open - 1)) {
        if (c == '<') {
            tag = true;
        } else if (c == '>') {
            tag = false;
        } else if (!tag) {
            out.push_back(c);
        }
    }
    return out;
}

// Whether the element with the given id carries the hidden attribute.
bool hiddenById(const std::string& dom, const std::string& id) {
    auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no element " << id;
        return false;
    }
    auto tag = dom.substr(dom.rfind('<', at), dom.find('>', at) - dom.rfind('<', at));
    return tag.find(" hidden") != std::string::npos;
}

std::string pillOf(const std::string& dom) {
    auto at = dom.find("id=\"pill\"");
    if (at == std::string::npos) {
        return "<missing>";
    }
    auto tagStart = dom.rfind('<', at);
    auto open = dom.find('>', at);
    auto close = dom.find('<', open);
    auto tagText = dom.substr(tagStart, open - tagStart);
    auto cls = tagText.find("class=\"");
    std::string klass = cls == std::string::npos
                            ? ""
                            : tagText.substr(cls + 7, tagText.find('"', cls + 7) - cls - 7);
    return klass + "|" + dom.substr(open + 1, close - open - 1);
}

class PageInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(chromium)) {
            GTEST_SKIP() << "chromium is not installed";
        }
        helper.emplace();
        ASSERT_TRUE(helper->up()) << helper->failure;
    }

    // A saved copy of the served page whose fetch answers with reply (or fails when null).
    // A register call answers registered; when that is ok, later status calls answer it too,
    // as the helper's would. The history call answers history (script: a value, or a
    // function called for each answer). afterLoad runs once the page has rendered.
    std::string savedPage(const std::optional<json>& reply, const json& registered = nullptr,
                          const std::string& afterLoad = "", const std::string& history = "null") {
        auto page = httpCall(helper->controlPort, "GET", state::keyedPage(helper->uiKey));
        EXPECT_EQ(page.status, 200);
        std::string stub =
            reply ? "<script>var STATUS = " + reply->dump() +
                        ", REGISTERED = " + registered.dump() + ", HISTORY = " + history +
                        ";\n"
                        "window.fetch = function (path, opts) {\n"
                        "  var method = opts && opts.method ? opts.method : \"GET\";\n"
                        "  document.documentElement.setAttribute(\"data-calls\",\n"
                        "    (document.documentElement.getAttribute(\"data-calls\") || \"\") +\n"
                        "    method + \" \" + path + \";\");\n"
                        "  var answer = STATUS;\n"
                        "  if (path === \"/api/history\") {\n"
                        "    answer = typeof HISTORY === \"function\" ? HISTORY() : HISTORY;\n"
                        "  }\n"
                        "  if (path === \"/api/register\") {\n"
                        "    answer = REGISTERED;\n"
                        "    if (answer && answer.ok === true) STATUS = answer;\n"
                        "  }\n"
                        "  return Promise.resolve({ json: function () { return "
                        "Promise.resolve(answer); } });\n"
                        "};</script>"
                  : "<script>window.fetch = function () { return Promise.reject(new "
                    "Error(\"down\")); "
                    "};</script>";
        std::string html = page.body;
        auto head = html.find("<head>");
        html.insert(head + 6, stub);
        // A property is not in the dumped DOM: copy the box's state into an attribute.
        auto bodyEnd = html.rfind("</body>");
        html.insert(bodyEnd, "<script>setTimeout(function () { " + afterLoad +
                                 " }, 300);\nsetTimeout(function () { document.body.setAttribute("
                                 "\"data-autostart\", "
                                 "String(document.getElementById(\"autostart\").checked)); "
                                 "}, 1000);</script>");
        auto path = pages.path() / ("page" + std::to_string(++saved) + ".html");
        std::ofstream(path) << html;
        return "file://" + path.string();
    }

    // Loads the live page until its row shows something ("-" until the first refresh, which
    // normally lands within the virtual time budget; retried on a loaded machine). dom holds
    // the last page loaded.
    bool liveRowFilled(const char* row, std::string& dom) {
        return eventually(
            [&] {
                auto d = dumpDom(state::controlBase(helper->controlPort) +
                                 state::keyedPage(helper->uiKey));
                dom = d.value_or("");
                return textOf(dom, row) != "-";
            },
            180s);
    }

    std::optional<RunningHelper> helper;
    TempDir pages;
    int saved = 0;
};

TEST_F(PageInBrowser, RowsAreFilledFromTheLiveStatus) {
    auto set =
        helper->api("POST", state::route::upstream,
                    R"({"type":"socks5","host":"::1","port":1080,"username":"u","password":"p"})");
    ASSERT_EQ(set.status, 200) << set.body;

    std::string dom;
    ASSERT_TRUE(liveRowFilled("upstream", dom)) << dom;
    EXPECT_EQ(textOf(dom, "local"),
              "127.0.0.1:" + std::to_string(helper->proxyPort) +
                  " (this computer only; only the Varnock Connect extension can use it)");
    EXPECT_EQ(textOf(dom, "upstream"), "SOCKS5 [::1]:1080 (with login)");
    EXPECT_EQ(textOf(dom, "conns"), "0 open, 0 total");
    EXPECT_EQ(textOf(dom, "traffic"), "0 B up, 0 B down");
    EXPECT_EQ(textOf(dom, "problem"), "None");
    EXPECT_EQ(textOf(dom, "failures"), "0 failed, 0 refused (wrong or missing key)");
    EXPECT_TRUE(textOf(dom, "logfile").ends_with("/helper.log")) << textOf(dom, "logfile");
    EXPECT_EQ(pillOf(dom), "pill good|Running");
    EXPECT_NE(dom.find(vkch::testing::versioned("Varnock Connect Helper v")), std::string::npos);
    EXPECT_NE(dom.find("<title>Varnock Connect Helper</title>"), std::string::npos);
}

// A failed dial through the live helper: the page says what to do about it, and it speaks
// of the system it runs on.
TEST_F(PageInBrowser, ALiveFailureSaysWhatToDoOnAPageForThisSystem) {
    auto closed = freePort();
    auto set =
        helper->api("POST", state::route::upstream,
                    json({{"type", "socks5"}, {"host", "127.0.0.1"}, {"port", closed}}).dump());
    ASSERT_EQ(set.status, 200) << set.body;
    run({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-x",
         "http://vkconnect:" + helper->localKey + "@127.0.0.1:" + std::to_string(helper->proxyPort),
         "http://127.0.0.1:" + std::to_string(closed) + "/"},
        "", {}, 60s);

    std::string dom;
    ASSERT_TRUE(liveRowFilled("problem", dom)) << dom;
    auto problem = textOf(dom, "problem");
    EXPECT_TRUE(problem.starts_with("cannot reach upstream proxy (")) << problem;
    EXPECT_TRUE(
        problem.ends_with(")What to do: check the proxy&#39;s address and port, or your network") ||
        problem.ends_with(")What to do: check the proxy's address and port, or your network"))
        << problem;
    EXPECT_EQ(pillOf(dom), "pill bad|Upstream problem");
    // The failures of the last minutes, grouped by cause, say it too.
    auto fails = allTextOf(dom, "fails", "ul");
    EXPECT_TRUE(
        fails.starts_with("1" + times + " cannot reach upstream proxy (unreachable, last at "))
        << fails;
    EXPECT_TRUE(
        fails.ends_with(")What to do: check the proxy&#39;s address and port, or your network") ||
        fails.ends_with(")What to do: check the proxy's address and port, or your network"))
        << fails;
    EXPECT_EQ(textOf(dom, "failSum"), "1 in the last 5 min");
    EXPECT_NE(dom.find("Other apps and the rest of Linux are not touched."), std::string::npos);
    EXPECT_NE(dom.find("Uninstall anytime: sudo apt remove varnock-connect-helper for the "
                       "package, or VarnockConnectHelper --uninstall."),
              std::string::npos);
    EXPECT_EQ(dom.find("Windows"), std::string::npos);
    // Started in the background, as a browser starts it: no offer to register.
    EXPECT_TRUE(hiddenById(dom, "register"));
}

// The offer to register: shown while the status asks for it, and its button posts the
// register route with the token; a refusal is shown with its reason.
TEST_F(PageInBrowser, RegisterButtonRegistersOrSaysWhyNot) {
    const json base = {{"ok", true}, {"proxyPort", 17890}, {"upstream", nullptr}};
    auto with = [&](json extra) {
        json j = base;
        j.update(extra);
        return j;
    };
    const std::string click = "document.getElementById(\"registerBtn\").click();";
    struct Case {
        const char* name;
        json status;
        json registered;
        std::string afterLoad;
        bool hiddenAtEnd;
        std::string calls;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing to offer", with({{"needsRegistration", false}}), nullptr, "", true,
         "GET /api/status;", ""},
        {"an older helper without the key", base, nullptr, "", true, "GET /api/status;", ""},
        {"offered, not clicked", with({{"needsRegistration", true}}), nullptr, "", false,
         "GET /api/status;", ""},
        {"clicked and registered", with({{"needsRegistration", true}}),
         with({{"needsRegistration", false}}), click, true,
         "GET /api/status;GET /api/history;POST /api/register;", ""},
        {"clicked and refused", with({{"needsRegistration", true}}),
         json({{"ok", false},
               {"error", "cannot write the native-messaging manifest C:\\x\\m.json: denied"}}),
         click, false, "GET /api/status;GET /api/history;POST /api/register;",
         "Could not register: cannot write the native-messaging manifest C:\\x\\m.json: "
         "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dom = dumpDom(savedPage(c.status, c.registered, c.afterLoad));
        ASSERT_TRUE(dom);
        EXPECT_EQ(hiddenById(*dom, "register"), c.hiddenAtEnd);
        // Refreshes repeat the status call; what matters is what came first.
        auto calls = dom->find("data-calls=\"");
        ASSERT_NE(calls, std::string::npos);
        EXPECT_EQ(dom->substr(calls + 12, c.calls.size()), c.calls);
        if (!c.error.empty()) {
            EXPECT_FALSE(hiddenById(*dom, "registerErr"));
            EXPECT_EQ(textOf(*dom, "registerErr"), c.error);
        } else {
            EXPECT_TRUE(hiddenById(*dom, "registerErr"));
        }
    }
}

TEST_F(PageInBrowser, RendersEachStateOfTheStatusObject) {
    const json base = {{"ok", true}, {"proxyPort", 17890}, {"autostart", true}};
    struct Case {
        const char* name;
        std::optional<json> reply;
        std::map<std::string, std::string> rows;
        std::string pill;
    };
    auto with = [&](json extra) {
        json j = base;
        j.update(extra);
        return j;
    };
    const std::vector<Case> cases = {
        {"no upstream, no stats",
         with({{"upstream", nullptr}}),
         {{"upstream", "Not set yet. Connect a proxy in the Varnock Connect extension."},
          {"conns", "0 open, 0 total"},
          {"traffic", "0 B up, 0 B down"},
          {"problem", "None"},
          {"failures", "0 failed, 0 refused (wrong or missing key)"},
          {"logfile", "-"}},
         "pill|Waiting for a proxy"},
        {"current problem and byte units",
         with({{"upstream",
                {{"type", "http"},
                 {"host", "proxy.example.net"},
                 {"port", 3128},
                 {"hasLogin", false}}},
               {"stats",
                {{"active", 2},
                 {"total", 9},
                 {"bytesUp", 1023},
                 {"bytesDown", 1048576},
                 {"lastOk", 1000},
                 {"lastErrorAt", 2000},
                 {"lastError", "the upstream proxy refused the login"},
                 {"lastErrorHint", "check the proxy login in the extension"},
                 {"failed", 7},
                 {"authDenied", 3}}},
               {"logFile", "C:\\Users\\<b>Jo</b>\\AppData\\Roaming\\helper.log"}}),
         {{"upstream", "HTTP proxy.example.net:3128"},
          {"conns", "2 open, 9 total"},
          {"traffic", "1023 B up, 1.0 MB down"},
          {"failures", "7 failed, 3 refused (wrong or missing key)"},
          // Shown as text, whatever characters the path holds.
          {"logfile", "C:\\Users\\&lt;b&gt;Jo&lt;/b&gt;\\AppData\\Roaming\\helper.log"}},
         "pill bad|Upstream problem"},
        {"old problem before a success",
         with({{"upstream",
                {{"type", "socks5"},
                 {"host", "proxy.example.net"},
                 {"port", 1080},
                 {"hasLogin", true}}},
               {"stats",
                {{"bytesUp", 1024},
                 {"bytesDown", 1073741824},
                 {"lastOk", 5000},
                 {"lastErrorAt", 4000},
                 {"lastError", "no answer"}}}}),
         {{"upstream", "SOCKS5 proxy.example.net:1080 (with login)"},
          {"traffic", "1.0 KB up, 1.00 GB down"}},
         "pill good|Running"},
        {"helper gone",
         std::nullopt,
         {{"upstream", "-"}, {"conns", "-"}, {"traffic", "-"}, {"problem", "-"}},
         "pill bad|Helper stopped"},
        {"error object",
         json({{"ok", false}, {"error", "unauthorized"}}),
         {{"upstream", "-"}},
         "pill bad|Helper stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dom = dumpDom(savedPage(c.reply));
        ASSERT_TRUE(dom);
        for (const auto& [id, text] : c.rows) {
            EXPECT_EQ(textOf(*dom, id), text) << id;
        }
        EXPECT_EQ(pillOf(*dom), c.pill);
        if (c.reply && c.reply->contains("stats") && (*c.reply)["stats"].contains("lastError")) {
            const auto& st = (*c.reply)["stats"];
            auto problem = textOf(*dom, "problem");
            EXPECT_TRUE(problem.starts_with(st["lastError"].get<std::string>() + " (")) << problem;
            // What to do follows the time, when the status says it.
            auto hint = st.value("lastErrorHint", "");
            if (hint.empty()) {
                EXPECT_TRUE(problem.ends_with(")")) << problem;
            } else {
                EXPECT_TRUE(problem.ends_with(")What to do: " + hint)) << problem;
            }
        }
        bool rendered = c.reply && c.reply->value("ok", false);
        EXPECT_NE(dom->find(rendered ? "data-autostart=\"true\"" : "data-autostart=\"false\""),
                  std::string::npos)
            << "start-on-login box";
    }
}

// A status and a history as the helper gives them during a download, for the saved page.
json downloadStatus() {
    return {
        {"ok", true},
        {"proxyPort", 17890},
        {"upstream",
         {{"type", "socks5"}, {"host", "proxy.example.net"}, {"port", 1080}, {"hasLogin", true}}},
        {"upstreamProtocol", "SOCKS5 upstream"},
        {"stats", {{"active", 3}, {"total", 40}, {"lastOk", 6000}, {"lastErrorAt", 5000}}}};
}

json downloadHistory(std::size_t seconds) {
    std::vector<std::int64_t> down(seconds, 0), up(seconds, 0), open(seconds, 1);
    const std::vector<std::int64_t> lastDown = {1048576, 2097152, 3145728};
    const std::vector<std::int64_t> lastUp = {1024, 1024, 4096};
    const std::vector<std::int64_t> lastOpen = {2, 3, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        down[seconds - 3 + i] = lastDown[i];
        up[seconds - 3 + i] = lastUp[i];
        open[seconds - 3 + i] = lastOpen[i];
    }
    std::vector<std::int64_t> zeros(seconds, 0);
    return {{"ok", true},
            {"stepMs", 1000},
            {"spanSec", 300},
            {"end", 7000},
            {"bytesUp", up},
            {"bytesDown", down},
            {"open", open},
            {"opened", zeros},
            {"failed", zeros},
            {"failures",
             {{{"code", "timeout"},
               {"error", "upstream proxy did not answer"},
               {"hint", "check the proxy's address and port, or your network"},
               {"count", 4},
               {"lastAt", 5000}},
              {{"code", "target"},
               {"error", "upstream: connection refused by target"},
               {"hint", "the proxy could not reach this site"},
               {"count", 1},
               {"lastAt", 4000}}}},
            {"wait", {{"medianMs", 37.25}, {"count", 12}, {"spanSec", 60}}}};
}

// The pictures from a given history: each text alternative says the numbers the picture
// and the words beside it show, a narrow window takes the page without a sideways scroll,
// and light and dark follow the system's choice.
TEST_F(PageInBrowser, PicturesSayWhatTheyShow) {
    json empty = downloadHistory(3);
    for (const char* key : {"bytesUp", "bytesDown", "open", "opened", "failed"}) {
        empty[key] = json::array();
    }
    empty["failures"] = json::array();
    empty["wait"] = {{"medianMs", nullptr}, {"count", 0}, {"spanSec", 60}};
    json noUpstream = downloadStatus();
    noUpstream["upstream"] = nullptr;
    noUpstream["upstreamProtocol"] = "";
    struct Case {
        const char* name;
        json status;
        json history;
        std::map<std::string, std::string> texts;   // id: text of the element and its children
        std::map<std::string, std::string> labels;  // id: its aria-label
        std::string downPath;                       // how the traffic picture ends
    };
    const std::vector<Case> cases = {
        {"a download under way",
         downloadStatus(),
         downloadHistory(90),
         {{"rateDown", downArrow + " 2.0 MB/s"},
          {"rateUp", upArrow + " 2.0 KB/s"},
          {"trafficTop", "(top 3.0 MB/s)"},
          {"trafficFrom", "90 s ago"},
          {"openNow", "3 now"},
          {"openTop", "(at most 3)"},
          {"failSum", "5 in the last 5 min"}},
         {{"trafficChart",
           "Traffic over the last 90 s: now 2.0 MB/s down and 2.0 KB/s up; at most 3.0 MB/s "
           "down and 4.0 KB/s up in one second."},
          {"openChart", "Open connections over the last 90 s: 3 now, at most 3."}},
         // The newest second, the highest, at the right edge and the top of the box.
         "L300.0 4.0L300.0 100.0L0.0 100.0Z"},
        {"the whole span",
         downloadStatus(),
         downloadHistory(300),
         {{"trafficFrom", "5 min ago"}, {"openFrom", "5 min ago"}},
         {{"trafficChart",
           "Traffic over the last 5 min: now 2.0 MB/s down and 2.0 KB/s up; at most 3.0 MB/s "
           "down and 4.0 KB/s up in one second."}},
         "L300.0 4.0L300.0 100.0L0.0 100.0Z"},
        {"a few seconds in: a minute's box, drawn from the right",
         downloadStatus(),
         downloadHistory(6),
         {{"trafficFrom", "1 min ago"}},
         {{"trafficChart",
           "Traffic over the last 6 s: now 2.0 MB/s down and 2.0 KB/s up; at most 3.0 MB/s "
           "down and 4.0 KB/s up in one second."}},
         "L300.0 4.0L300.0 100.0L270.0 100.0Z"},
        {"nothing yet",
         downloadStatus(),
         empty,
         {{"rateDown", downArrow + " 0 B/s"},
          {"failSum", "none in the last 5 min"},
          {"fails", ""},
          {"chip", "SOCKS5 upstream " + std::string("\xc2\xb7") +
                       " no new tunnels in the last minute \xc2\xb7 last success "}},
         {{"trafficChart", "Traffic: no data yet"}, {"openChart", "Open connections: no data yet"}},
         ""},
        {"no upstream", noUpstream, empty, {{"chip", "No upstream proxy yet"}}, {}, ""},
        {"an older helper without a history",
         downloadStatus(),
         json({{"ok", false}, {"error", "not found"}}),
         {{"rateDown", downArrow + " -"}},
         {{"trafficChart", "Traffic: no data yet"}},
         ""},
    };
    const std::string measure =
        "document.body.setAttribute('data-overflow', "
        "String(document.documentElement.scrollWidth > window.innerWidth));"
        "document.body.setAttribute('data-colours', getComputedStyle(document.body)"
        ".backgroundColor + '/' + getComputedStyle(document.getElementById('downPath')).stroke);";
    auto colours = [](const std::string& dom) {
        auto at = dom.find("data-colours=\"");
        return at == std::string::npos ? "<missing>"
                                       : dom.substr(at + 14, dom.find('"', at + 14) - at - 14);
    };
    std::string underWay;  // the first case's page and DOM, for the checks below
    std::string underWayDom;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = savedPage(c.status, nullptr, measure, c.history.dump());
        auto dom = dumpDom(url, 400);
        ASSERT_TRUE(dom);
        if (underWay.empty()) {
            underWay = url;
            underWayDom = *dom;
        }
        for (const auto& [id, text] : c.texts) {
            auto got = allTextOf(*dom, id, id == "fails" ? "ul" : id == "chip" ? "div" : "span");
            if (id == "chip" && text.ends_with("last success ")) {
                EXPECT_TRUE(got.starts_with(text)) << got;
            } else {
                EXPECT_EQ(got, text) << id;
            }
        }
        for (const auto& [id, label] : c.labels) {
            EXPECT_EQ(attrOf(*dom, id, "aria-label"), label) << id;
        }
        auto d = attrOf(*dom, "downPath", "d");
        EXPECT_TRUE(d.ends_with(c.downPath)) << d;
        EXPECT_NE(dom->find("data-overflow=\"false\""), std::string::npos) << "wider than 400 px";
    }

    // The failures by cause, latest first, each with its count, words, code, time and what
    // to do; and the chip says what its number measures.
    const std::string* dom = &underWayDom;
    auto fails = allTextOf(*dom, "fails", "ul");
    auto timeout = fails.find("4" + times + " upstream proxy did not answer (timeout, last at ");
    auto target =
        fails.find("1" + times + " upstream: connection refused by target (target, last at ");
    EXPECT_NE(timeout, std::string::npos) << fails;
    EXPECT_NE(target, std::string::npos) << fails;
    EXPECT_LT(timeout, target) << fails;
    EXPECT_NE(fails.find("What to do: the proxy could not reach this site"), std::string::npos);
    auto chip = allTextOf(*dom, "chip", "div");
    EXPECT_TRUE(chip.starts_with(
        "SOCKS5 upstream \xc2\xb7 new tunnels wait 37&nbsp;ms \xc2\xb7 last success "))
        << chip;
    EXPECT_EQ(attrOf(*dom, "chip", "title"),
              "The median time a new tunnel waited for the upstream proxy over the last minute "
              "(12 tunnels): from asking the proxy for a site until its answer, connecting to "
              "the proxy first when no connection was ready.");
    EXPECT_EQ(attrOf(*dom, "chip", "class"), "chip good")
        << "the last success is after the problem";

    // The same page in a dark scheme.
    EXPECT_EQ(colours(underWayDom), "rgb(244, 246, 251)/rgb(30, 58, 138)");
    TempDir profile;
    auto argv = chromiumHeadless(profile.path());
    argv.insert(argv.end(),
                {"--force-dark-mode", "--virtual-time-budget=5000", "--dump-dom", underWay});
    auto dark = run(argv, "", {{"HOME", profile.str()}}, 120s);
    ASSERT_EQ(dark.status, 0) << dark.err;
    EXPECT_EQ(colours(dark.out), "rgb(11, 17, 32)/rgb(147, 197, 253)");
}

// A refresh changes only what moved: with the same answer nothing in the pictures changes
// at all, and with a new second the drawings change in place (their elements stay), so
// nothing flickers.
TEST_F(PageInBrowser, RefreshRedrawsOnlyWhatMoved) {
    const std::string watch =
        "window.SEEN = {attributes: 0, text: 0, replaced: 0};"
        "new MutationObserver(function (list) { list.forEach(function (m) {"
        "  if (m.type === 'attributes') SEEN.attributes++;"
        "  else if (m.target.closest && m.target.closest('svg') && m.target.nodeName !== 'title') "
        "    SEEN.replaced++;"
        "  else SEEN.text++; }); })"
        ".observe(document.getElementById('glance'), {subtree: true, attributes: true, "
        "childList: true, characterData: true});"
        "setTimeout(function () { document.body.setAttribute('data-seen', "
        "SEEN.attributes + ' ' + SEEN.text + ' ' + SEEN.replaced); }, 6500);";
    struct Case {
        const char* name;
        std::string history;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"the same answer", downloadHistory(90).dump(), false},
        {"a new second each time",
         "(function () { var h = " + downloadHistory(90).dump() +
             "; return function () { h.bytesDown.push(h.bytesDown.length * 1000); "
             "h.bytesUp.push(10); h.open.push(2); h.opened.push(0); h.failed.push(0); "
             "return JSON.parse(JSON.stringify(h)); }; })()",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dom = dumpDom(savedPage(downloadStatus(), nullptr, watch, c.history));
        ASSERT_TRUE(dom);
        auto at = dom->find("data-seen=\"");
        ASSERT_NE(at, std::string::npos) << "the page did not refresh";
        std::istringstream seen(dom->substr(at + 11));
        int attributes = -1, text = -1, replaced = -1;
        seen >> attributes >> text >> replaced;
        EXPECT_EQ(replaced, 0) << "an element of a picture was replaced";
        if (c.moves) {
            EXPECT_GT(attributes, 0) << "the drawings did not move";
        } else {
            EXPECT_EQ(attributes + text, 0) << "a refresh with nothing new changed the page";
        }
    }
}

// A download through a real upstream (microsocks) from a site that sends at a pace: the
// pictures move from one look to the next, their words agree with the numbers beside them,
// and the failures met on the way show grouped by cause. Screenshots of the page, light and
// dark at 400 px, are left in the build tree's page-screenshots/.
TEST_F(PageInBrowser, PicturesMoveDuringADownload) {
    if (auto why = UpstreamPeer::unavailable(UpstreamPeer::Kind::microsocks)) {
        GTEST_SKIP() << *why;
    }
    UpstreamPeer socks(UpstreamPeer::Kind::microsocks);
    ASSERT_TRUE(socks.ready()) << socks.log();
    Process site({"python3", (testsDir() / "control" / "paced_site.py").string()});
    std::string sitePort;
    ASSERT_TRUE(eventually(
        [&] {
            auto out = site.out();
            auto nl = out.find('\n');
            sitePort = out.substr(0, nl);
            return nl != std::string::npos;
        },
        10s));
    auto set = helper->api("POST", state::route::upstream,
                           json({{"type", "socks5"},
                                 {"host", "127.0.0.1"},
                                 {"port", socks.port()},
                                 {"username", socks.user()},
                                 {"password", socks.pass()}})
                               .dump());
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string viaHelper =
        "http://vkconnect:" + helper->localKey + "@127.0.0.1:" + std::to_string(helper->proxyPort);
    auto fetch = [&](const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"curl", "-sS",       "-p", "--max-time", "60",
                                         "-o",   "/dev/null", "-x", viaHelper};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return argv;
    };

    // The upstream is gone for a moment (twice it cannot be reached), and a site refuses
    // three times through it.
    socks.kill();
    for (int i = 0; i < 2; ++i) {
        run(fetch("http://site.test/"), "", {}, 60s);
    }
    ASSERT_TRUE(socks.start()) << socks.log();
    const auto closed = std::to_string(freePort());
    for (int i = 0; i < 3; ++i) {
        run(fetch("http://127.0.0.1:" + closed + "/"), "", {}, 60s);
    }
    const std::string from = "http://127.0.0.1:" + sitePort;
    Process big(fetch(from + "/big?rate=1500000~&seconds=30"));
    std::this_thread::sleep_for(3s);
    Process small(fetch(from + "/small?rate=300000&seconds=15"));
    std::this_thread::sleep_for(3s);

    // Two looks at least two seconds apart (each takes Chromium a few more), so that the
    // pictures have moved on by whole seconds.
    const std::string page =
        state::controlBase(helper->controlPort) + state::keyedPage(helper->uiKey);
    auto first = dumpDom(page, 400);
    std::this_thread::sleep_for(2s);
    auto second = dumpDom(page, 400);
    ASSERT_TRUE(first && second);
    for (const auto* dom : {&*first, &*second}) {
        // What the text alternative says is what the words beside the picture say.
        auto rate = allTextOf(*dom, "rateDown", "span");
        ASSERT_TRUE(rate.starts_with(downArrow + " ")) << rate;
        auto label = attrOf(*dom, "trafficChart", "aria-label");
        EXPECT_NE(label.find(": now " + rate.substr(downArrow.size() + 1) + " down and "),
                  std::string::npos)
            << label << " / " << rate;
        auto top = allTextOf(*dom, "trafficTop", "span");
        ASSERT_TRUE(top.starts_with("(top ")) << top;
        EXPECT_NE(label.find("; at most " + top.substr(5, top.size() - 6) + " down and "),
                  std::string::npos)
            << label << " / " << top;
        auto open = allTextOf(*dom, "openNow", "span");
        EXPECT_NE(attrOf(*dom, "openChart", "aria-label").find(": " + open + ", at most "),
                  std::string::npos);
        EXPECT_NE(open, "0 now") << "the downloads' tunnels are open";
    }
    EXPECT_NE(allTextOf(*second, "rateDown", "span"), downArrow + " 0 B/s") << "traffic flows";
    EXPECT_NE(attrOf(*first, "downPath", "d"), attrOf(*second, "downPath", "d"))
        << "the picture moved on";

    auto chip = allTextOf(*second, "chip", "div");
    EXPECT_TRUE(chip.starts_with("SOCKS5 upstream \xc2\xb7 new tunnels wait ")) << chip;
    EXPECT_NE(chip.find(" \xc2\xb7 last success "), std::string::npos) << chip;
    auto fails = allTextOf(*second, "fails", "ul");
    EXPECT_NE(fails.find("3" + times + " upstream: connection refused by target (target, last at "),
              std::string::npos)
        << fails;
    EXPECT_NE(fails.find("2" + times + " cannot reach upstream proxy (unreachable, last at "),
              std::string::npos)
        << fails;
    EXPECT_LT(fails.find("connection refused by target"), fails.find("cannot reach"))
        << "the latest first";
    EXPECT_EQ(textOf(*second, "failSum"), "5 in the last 5 min");
    EXPECT_EQ(pillOf(*second), "pill good|Running") << "the upstream works again";

    // Screenshots as a person sees the page on a narrow window, in each scheme, down to the
    // end of the pictures (scripts/readme-images.sh cuts the README's from the light one).
    fs::create_directories(VKCH_SCREENSHOT_DIR);
    for (std::string scheme : {"light", "dark"}) {
        TempDir profile;
        auto shot = fs::path(VKCH_SCREENSHOT_DIR) / ("status-page-" + scheme + ".png");
        fs::remove(shot);
        auto argv = chromiumHeadless(profile.path());
        if (scheme == "dark") {
            argv.push_back("--force-dark-mode");
        }
        argv.insert(argv.end(), {"--virtual-time-budget=5000", "--window-size=400,1320",
                                 "--hide-scrollbars", "--screenshot=" + shot.string(), page});
        auto r = run(argv, "", {{"HOME", profile.str()}}, 120s);
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream in(shot, std::ios::binary);
        std::string head(8, '\0');
        in.read(head.data(), 8);
        EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << shot;
        std::cout << "screenshot: " << shot.string() << std::endl;
    }
}

TEST(PageScript, ByteFormattingAtEveryBoundary) {
    if (!fs::exists(chromium)) {
        GTEST_SKIP() << "chromium is not installed";
    }
    TempDir pages;
    std::ifstream in(VKCH_PAGE_TEMPLATE);
    std::string page((std::istreambuf_iterator<char>(in)), {});
    auto start = page.find("function formatBytes");
    ASSERT_NE(start, std::string::npos);
    auto end = page.find("\n  }\n", start);
    ASSERT_NE(end, std::string::npos);
    auto fn = page.substr(start, end + 4 - start);
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120LL, "5.00 GB"},
    };
    json table = json::array();
    for (const auto& [n, want] : cases) {
        table.push_back({n, want});
    }
    std::string html = "<!doctype html><body><pre id=\"out\">pending</pre><script>" + fn +
                       "\nvar bad = " + table.dump() +
                       ".filter(function (c) { return formatBytes(c[0]) !== c[1]; })"
                       ".map(function (c) { return c[0] + ' gave ' + formatBytes(c[0]); });"
                       "document.getElementById('out').textContent = bad.length ? bad.join('; ') "
                       ": 'all-ok';</script></body>";
    auto path = pages.path() / "bytes.html";
    std::ofstream(path) << html;
    auto dom = dumpDom("file://" + path.string());
    ASSERT_TRUE(dom);
    EXPECT_NE(dom->find(">all-ok<"), std::string::npos) << *dom;
}

}  // namespace
}  // namespace vkch::testing
