// The status page in a real browser: headless Chromium renders it from a running helper,
// and from saved copies whose fetch is replaced to reach the states a live helper cannot.
#include <fstream>
#include "util/version.hpp"
#include "versioned.hpp"

#include <gtest/gtest.h>

#include "chromium.hpp"
#include "helper_process.hpp"
#include "state/control_api.hpp"

namespace vkch::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const chromium = chromiumPath;

// The DOM after the page's scripts ran for a while, or nothing when Chromium failed.
std::optional<std::string> dumpDom(const std::string& url) {
    TempDir profile;
    auto argv = chromiumHeadless(profile.path());
    argv.insert(argv.end(), {"--virtual-time-budget=10000", "--dump-dom", url});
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
    // as the helper's would. afterLoad runs once the page has rendered.
    std::string savedPage(const std::optional<json>& reply, const json& registered = nullptr,
                          const std::string& afterLoad = "") {
        auto page = httpCall(helper->controlPort, "GET", state::keyedPage(helper->uiKey));
        EXPECT_EQ(page.status, 200);
        std::string stub =
            reply
                ? "<script>var STATUS = " + reply->dump() + ", REGISTERED = " + registered.dump() +
                      ";\n"
                      "window.fetch = function (path, opts) {\n"
                      "  var method = opts && opts.method ? opts.method : \"GET\";\n"
                      "  document.documentElement.setAttribute(\"data-calls\",\n"
                      "    (document.documentElement.getAttribute(\"data-calls\") || \"\") +\n"
                      "    method + \" \" + path + \";\");\n"
                      "  var answer = STATUS;\n"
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
         with({{"needsRegistration", false}}), click, true, "GET /api/status;POST /api/register;",
         ""},
        {"clicked and refused", with({{"needsRegistration", true}}),
         json({{"ok", false},
               {"error", "cannot write the native-messaging manifest C:\\x\\m.json: denied"}}),
         click, false, "GET /api/status;POST /api/register;",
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
