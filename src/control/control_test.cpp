/*
 * Checks the control server at two levels. Most cases build a Fixture, hand a plain request to
 * Control::ServeHTTP and look at the filled response, so no control socket is involved and the
 * outcome does not hang on timing. The fixture wires Control to a real proxy object, a state
 * record with fixed secrets, and fakes for start-on-login and browser registration whose flags the
 * cases set and read back. The later cases use LiveServer, which puts a second Control over the
 * same state on a real loopback listener and runs its io_context on a thread. They cover what
 * needs a connection: keep-alive, size and time limits, refused bodies and closing.
 */
#include "control/control.hpp"
#include "util/version.hpp"
#include "versioned.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "resources/resources.hpp"
#include "route_test_cases.hpp"
#include "state/control_api.hpp"
#include "trust/secret.hpp"
#include "upstream/dial.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"

namespace vkch::control {
namespace {

using json = nlohmann::json;
namespace beast = boost::beast;
namespace route = state::route;
namespace header = state::header;

// No socket listens here for the plain fixtures; it is just the port that the state names and that
// Host and Origin are compared with. The expected ping proof spells the same number out, so the
// two change together. LiveServer puts its real port in the state instead.
constexpr std::int64_t ctlPort = 41234;
// All letters, so that the same text in upper case is a different token of the same length; a
// comparison that ignored case would let that one through.
const std::string token(64, 'a');
// The leading '0' matters to the page cases: one writes it as %30 and another turns it into '1'.
// The 32 hex digits also give it the form of a one-time code, which lets a case try the key as a
// code.
const std::string uiKey = "0123456789abcdef0123456789abcdef";
// Made of another letter than the token, so a search through a reply or a log tells the two
// secrets apart.
const std::string localKey(48, 'c');

// Member order is part of the design: Control keeps references to st, px and ioc, so ctl is
// declared after them and is destroyed before them. The lambdas capture this, so a Fixture has to
// stay where it was built.
struct Fixture {
    asio::io_context ioc;
    std::unique_ptr<localproxy::Proxy> px;
    state::State st;
    std::unique_ptr<Control> ctl;
    bool autostart = false;
    std::error_code autostartErr;
    std::vector<bool> autostartCalls;
    // The browsers' registration: whether it leads here, and what registering does.
    bool registered = false;
    // A text makes registering fail with just that text; without one the fake reports success.
    std::optional<std::string> registerErr;
    // Success without effect: registerHere reports no error, yet registered stays false. The route
    // notices this by asking registeredHere afterwards.
    bool registeringFindsNoBrowser = false;
    int registerCalls = 0;

    Fixture() {
        boost::system::error_code ec;
        // The proxy's port is not fixed, so cases that need it read it back through Port(). With a
        // null result the text in ec says why listening failed.
        px = localproxy::Proxy::ListenProxy(ioc, 0, std::make_shared<upstream::Dialer>(), ec);
        EXPECT_TRUE(px) << ec.message();
        px->SetLocalKey("vkconnect", localKey);
        st.Version = std::string(vkch::version);
        st.ControlPort = ctlPort;
        st.Token = token;
        st.UIKey = uiKey;
        // The acceptor is left unopened, since nothing here calls Serve. A fixture can therefore
        // be made for each case without claiming the control port.
        ctl = std::make_unique<Control>(st, *px, ioc, tcp::acceptor(ioc));
        ctl->autostartEnabled = [this] { return autostart; };
        // The call is recorded before the outcome is decided, so a failed switch still shows in
        // autostartCalls while autostart keeps its old value. A request that is refused earlier
        // leaves the list empty.
        ctl->setAutostart = [this](bool on) {
            autostartCalls.push_back(on);
            if (autostartErr) {
                return autostartErr;
            }
            autostart = on;
            return std::error_code{};
        };
        ctl->registeredHere = [this] { return registered; };
        // Works out registered afresh on each call: it becomes true only when no error is set and
        // a browser is found, so a failure also takes back an earlier success.
        ctl->registerHere = [this] {
            ++registerCalls;
            registered = !registerErr && !registeringFindsNoBrowser;
            return registerErr;
        };
    }

    // Runs one request straight through the handler and returns the filled response. Host is right
    // unless the headers say otherwise, because set replaces the default. The method is passed as
    // text, so a case can use whatever verb it wants.
    Response call(std::string_view method, std::string_view target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = "") {
        Request req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        req.set(http::field::host, state::controlHost(ctlPort));
        for (const auto& [k, v] : headers) {
            // This marker takes a header away, which matters for the default Host. An empty value
            // is something else: the header is then sent with nothing in it, as the empty Origin
            // and empty token cases need.
            if (v == "<none>") {
                req.erase(k);
            } else {
                req.set(k, v);
            }
        }
        req.body() = body;
        Response res;
        ctl->ServeHTTP(req, res);
        return res;
    }

    // The same call with the right token, so what is refused is refused by the handler and not by
    // the token gate. An empty contentType sends no Content-Type at all; handlers that read JSON
    // answer that with 415, while those that just want a POST do not look.
    Response api(std::string_view method, std::string_view target, const std::string& body = "",
                 std::string contentType = "application/json") {
        std::map<std::string, std::string> h{{header::token, token}};
        if (!contentType.empty()) {
            h["Content-Type"] = contentType;
        }
        return call(method, target, h, body);
    }
};

// Checks the promises of writeJSON on the way, so each reply read through here is held to them.
// Parsing runs with exceptions off: a broken body gives a discarded value, which fails the
// caller's comparison instead of ending the test with a throw.
json bodyJSON(const Response& res) {
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_TRUE(res.body().ends_with("\n"));
    return json::parse(res.body(), nullptr, false);
}

// ServeHTTP sets these before its first gate, so they are expected on refusals just as on pages.
void expectCommonHeaders(const Response& res) {
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
}

// Captures log lines for the scope of a test.
class LogCapture {
public:
    // From here on the log goes to a temporary file without a name; the destructor turns logging
    // off again, so later tests do not write to it.
    LogCapture() : file(std::tmpfile()) { util::logToFile(file); }
    ~LogCapture() { util::logToNowhere(); }
    // Reads back the whole log so far. The flush brings out lines still held in the stream's
    // buffer before the position moves to the start.
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[512];
        // fread returns 0 at the end of the file, which ends the loop. A log of 1300 bytes arrives
        // as 512, 512 and 276.
        while (auto n = std::fread(buf, 1, sizeof buf, file)) {
            out.append(buf, n);
        }
        // Back to the end, so that lines logged after this call are added and do not overwrite the
        // start. C also asks for a repositioning between reading and writing on the same stream.
        std::fseek(file, 0, SEEK_END);
        return out;
    }

private:
    std::FILE* file;
};

// The two gates come before routing, so a bad Host or Origin gives the same plain 403 whatever the
// path is.
TEST(ControlGates, HostAndOriginAreCheckedBeforeAnyRoute) {
    const std::string p = std::to_string(ctlPort);
    const std::string own = state::controlHost(ctlPort);
    const std::string ownOrigin = state::controlBase(ctlPort);
    struct Case {
        const char* name;
        std::string host;
        std::string origin;  // "<none>": header absent
        bool allowed;
    };
    const Case cases[] = {
        {"ip and port", own, "<none>", true},
        {"localhost and port", "localhost:" + p, "<none>", true},
        {"empty origin", own, "", true},
        {"own origin by ip", own, ownOrigin, true},
        {"own origin by name", "localhost:" + p, "http://localhost:" + p, true},
        {"no port", "127.0.0.1", "<none>", false},
        {"other port", "127.0.0.1:" + std::to_string(ctlPort + 1), "<none>", false},
        {"capital localhost", "LOCALHOST:" + p, "<none>", false},
        {"ipv6 loopback", "[::1]:" + p, "<none>", false},
        {"trailing dot", "localhost.:" + p, "<none>", false},
        {"rebound name", "evil.example:" + p, "<none>", false},
        {"empty host", "", "<none>", false},
        {"origin null", own, "null", false},
        {"origin other port", own, "http://127.0.0.1:1", false},
        {"origin https", own, "https://" + own, false},
        {"origin trailing slash", own, ownOrigin + "/", false},
        {"origin extension", own, "chrome-extension://abcdefghijklmnop", false},
        {"origin web page", own, "https://example.com", false},
    };
    for (const auto& c : cases) {
        // One target for each way through the handler: an open route, the page with its key, two
        // API routes and a path that leads nowhere. The last would be a 404, so a 403 there shows
        // that the gates ran first.
        for (std::string target :
             {std::string(route::logo), state::keyedPage(uiKey), std::string(route::ping),
              std::string(route::history), std::string("/nothing")}) {
            SCOPED_TRACE(std::string(c.name) + " " + target);
            Fixture f;
            // The right token and key go along with each request, so a 403 can come only from Host
            // or Origin. The case with the empty host sends no Host header at all, which okHost
            // refuses because it wants exactly one.
            auto res = f.call("GET", target,
                              {{"Host", c.host.empty() ? "<none>" : c.host},
                               {"Origin", c.origin},
                               {header::token, token}});
            expectCommonHeaders(res);
            if (c.allowed) {
                // Allowed means just past the gates: the logo answers 200 while "/nothing" answers
                // 404, so the exact status is left open.
                EXPECT_NE(res.result(), http::status::forbidden);
            } else {
                EXPECT_EQ(res.result(), http::status::forbidden);
                EXPECT_EQ(res.body(), "forbidden\n");
                EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
            }
        }
    }
}

TEST(ControlGates, TwoHostHeadersAreRefused) {
    Fixture f;
    Request req{http::verb::get, route::logo, 11};
    // insert adds a second field where set would replace the first. The first Host is the right
    // one, so the refusal has to come from the count of two and not from the value.
    req.insert(http::field::host, state::controlHost(ctlPort));
    req.insert(http::field::host, "evil.example");
    Response res;
    f.ctl->ServeHTTP(req, res);
    EXPECT_EQ(res.result(), http::status::forbidden);
}

TEST(ControlGates, TokenMustMatchExactly) {
    // Differs in the last character alone, so a comparison that stopped early or looked only at
    // the start would accept it.
    std::string oneOff = token;
    oneOff.back() = 'b';
    struct Case {
        const char* name;
        std::string token;
        http::status want;
    };
    const Case cases[] = {
        {"right", token, http::status::ok},
        {"missing", "<none>", http::status::unauthorized},
        {"empty", "", http::status::unauthorized},
        {"one character wrong", oneOff, http::status::unauthorized},
        {"prefix", token.substr(0, 63), http::status::unauthorized},
        {"longer", token + "a", http::status::unauthorized},
        {"upper case", std::string(64, 'A'), http::status::unauthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Without a nonce the ping is an ordinary API route behind the token. The bare prefix and
        // "/api/nope" have no handler: a good token gets 404 there and a bad one 401, so without
        // the token nobody learns which API routes exist.
        for (std::string path : {route::ping, route::apiPrefix, "/api/nope"}) {
            auto res = f.call("GET", path, {{header::token, c.token}});
            if (c.want == http::status::unauthorized) {
                EXPECT_EQ(res.result(), http::status::unauthorized) << path;
                EXPECT_EQ(bodyJSON(res), json({{"ok", false}, {"error", "unauthorized"}}));
            } else {
                EXPECT_NE(res.result(), http::status::unauthorized) << path;
            }
        }
    }
}

// Brings a response into the form that the shared route table checks. The lookup holds res by
// reference, so the result must be used while the response is alive. It gives nothing for an
// absent header and an empty string for an empty one.
SeenReply seen(const Response& res) {
    auto header = [&res](const std::string& name) -> std::optional<std::string> {
        auto it = res.find(name);
        if (it == res.end()) {
            return std::nullopt;
        }
        return std::string(it->value());
    };
    return {static_cast<int>(res.result_int()), header, res.body()};
}

// The route table shared with the black-box test, each case on a fresh server.
TEST(ControlRoutes, RouteTable) {
    // The proxy port is 0 here because each case gets a fixture, and so a proxy, of its own. The
    // real port is filled in when the reply is compared.
    for (const auto& c : routeCases({token, uiKey, ctlPort, 0})) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::map<std::string, std::string> headers;
        for (const auto& [k, v] : c.headers) {
            // An entry with an empty value is left out, so the Host that call puts in by default
            // stays in force.
            if (!v.empty()) {
                headers[k] = v;
            }
        }
        auto res = f.call(c.method, c.target, headers, c.body);
        expectReply(c, seen(res), {token, uiKey, ctlPort, f.px->Port()});
        // Every status but 200 counts as a refusal here, and a refusal must leave the settings as
        // a fresh fixture has them.
        if (c.status != 200) {
            EXPECT_FALSE(f.px->Upstream().has_value()) << "a refusal changed the upstream";
            EXPECT_TRUE(f.autostartCalls.empty()) << "a refusal changed start-on-login";
        }
    }
}

// Near misses of real routes: "/api" lacks the slash of the prefix, "/status/" has one too many,
// and others differ in case. Paths are matched byte for byte and not normalised. The token is sent
// along, so these 404s owe nothing to its absence.
TEST(ControlRoutes, NonApiPathsGiveTextNotFound) {
    for (const char* target :
         {"/api", "/apix", "/index.html", "/status/", "/logo.PNG", "/API/ping", "//api/ping"}) {
        SCOPED_TRACE(target);
        Fixture f;
        auto res = f.call("GET", target, {{header::token, token}});
        expectCommonHeaders(res);
        EXPECT_EQ(res.result(), http::status::not_found);
        EXPECT_EQ(res.body(), "404 page not found\n");
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
}

TEST(ControlRoutes, BrokenEscapeInPathIsBadRequest) {
    Fixture f;
    // 'z' is no hex digit, so unescape gives nothing and the request ends with 400 before a route
    // is looked up, although the token is right.
    auto res = f.call("GET", "/api/%zzping", {{header::token, token}});
    EXPECT_EQ(res.result(), http::status::bad_request);
}

TEST(ControlRoutes, LogoNeedsNoSecret) {
    Fixture f;
    auto res = f.call("GET", route::logo);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "image/png");
    EXPECT_EQ(res.body(), resources::logoPng);
    // The eight-byte signature that opens a PNG file. The comparison above would also hold if the
    // embedded resource were empty or another kind of file; this one would not.
    EXPECT_TRUE(res.body().starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(ControlPage, UIKeyGate) {
    const std::string denied =
        vkch::testing::versioned("Varnock Connect Helper v",
                                 "\nOpen this page from the tray icon / the app, or from the "
                                 "Varnock Connect extension.\n");
    struct Case {
        const char* name;
        std::string target;
        bool page;
    };
    // Turns the first character from '0' into '1' and keeps the length, so the refusal rests on
    // the content alone.
    std::string wrong = uiKey;
    wrong[0] = '1';
    // The key is the first "k" whose value decodes: "?k=KEY&k=x" passes and "?k=x&k=KEY" does not.
    // Decoding comes before comparing, so "%30", which is 3 * 16 + 0 = 48 or '0', stands for the
    // key's first character.
    const Case cases[] = {
        {"root", "/?k=" + uiKey, true},
        {"status", "/status?k=" + uiKey, true},
        {"first value wins", "/?k=" + uiKey + "&k=x", true},
        {"escaped key", "/?k=%30" + uiKey.substr(1), true},
        {"after other params", "/?a=1&k=" + uiKey, true},
        {"no key", "/", false},
        {"empty key", "/?k=", false},
        {"wrong key", "/?k=" + wrong, false},
        {"second value only", "/?k=x&k=" + uiKey, false},
        {"token instead", "/?k=" + token, false},
        {"key with extra", "/?k=" + uiKey + "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Picks the refusal's wording that speaks of the tray icon, which is the one in denied.
        f.ctl->trayShown = true;
        auto res = f.call("GET", c.target);
        expectCommonHeaders(res);
        if (c.page) {
            EXPECT_EQ(res.result(), http::status::ok);
            EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
            EXPECT_EQ(res[http::field::cache_control], "no-store");
            EXPECT_EQ(res["Content-Security-Policy"],
                      "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                      "script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                      "form-action 'none'; frame-ancestors 'none'");
            EXPECT_NE(res.body().find("<title>Varnock Connect Helper</title>"), std::string::npos);
            EXPECT_NE(res.body().find(vkch::testing::versioned("Varnock Connect Helper v")),
                      std::string::npos);
            // The page carries the token as a quoted string, which is why it is given out only
            // against the key and marked no-store.
            EXPECT_NE(res.body().find("\"" + token + "\""), std::string::npos);
            // An opening brace pair left in the body would be a template mark that render did not
            // fill in.
            EXPECT_EQ(res.body().find("{{"), std::string::npos);
        } else {
            EXPECT_EQ(res.result(), http::status::forbidden);
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(res.body(), denied);
            EXPECT_EQ(res.body().find(token), std::string::npos);
            // The policy is set only once the page itself is served. Looking up an absent field
            // gives an empty value, so this checks that none was sent.
            EXPECT_TRUE(res["Content-Security-Policy"].empty());
        }
    }
}

// The liveness ping proves the helper to its caller: an HMAC under the token, which only the
// token's holder can make, of a fixed label, the control port and the nonce, so that an answer
// relayed from another port proves nothing. With a nonce it needs no token, so that callers
// never hand the token to whatever answers on a stale port.
TEST(ControlPing, ANonceIsAnsweredWithTheProof) {
    // 64 hex digits lie inside the accepted range of 32 to 128.
    const std::string nonce(64, '7');
    // Put together here from its parts and not through state::pingProof, so a change in the order,
    // the label or the line ends shows up as a difference. Callers compute the same text, so both
    // sides have to change together.
    const std::string proof =
        trust::hmacSha256Hex(token, "vkch control ping proof\n41234\n" + nonce + "\n");
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        http::status status;
        std::string proof;  // empty: none sent
    };
    // A nonce that is not accepted counts as no nonce: 31 digits are one short of the minimum and
    // 'x' is not hex, so both fall through to the token gate and get 401 without a proof. With the
    // token alone the ping succeeds but has nothing to prove.
    const Case cases[] = {
        {"nonce, no token", {{header::nonce, nonce}}, http::status::ok, proof},
        {"nonce and token",
         {{header::nonce, nonce}, {header::token, token}},
         http::status::ok,
         proof},
        {"token, no nonce", {{header::token, token}}, http::status::ok, ""},
        {"nonce too short",
         {{header::nonce, std::string(31, '7')}},
         http::status::unauthorized,
         ""},
        {"nonce not hex", {{header::nonce, std::string(64, 'x')}}, http::status::unauthorized, ""},
        {"nothing", {}, http::status::unauthorized, ""},
        {"wrong token, no nonce",
         {{header::token, std::string(64, '0')}},
         http::status::unauthorized,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto res = f.call("GET", route::ping, c.headers);
        EXPECT_EQ(res.result(), c.status);
        EXPECT_EQ(std::string(res[header::proof]), c.proof);
    }
    // Only the nonce-bearing ping goes without the token; every other route keeps its gate.
    Fixture f;
    EXPECT_EQ(f.call("GET", route::status, {{header::nonce, nonce}}).result(),
              http::status::unauthorized);
}

// The page opens through one-time codes, so that no browser command line carries the key.
TEST(ControlPage, OneTimeCodesOpenThePageOnce) {
    Fixture f;
    auto issued = f.api("POST", route::pageCode, "{}");
    ASSERT_EQ(issued.result(), http::status::ok);
    // The empty default turns a reply without a code into a failed length check below. 32
    // characters are the 16 random bytes of issuePageCode in hex.
    auto code = bodyJSON(issued).value("code", "");
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Opening spends the code: takePageCode removes it as it matches, so the second try finds
    // nothing. The key appears first in the Location of this reply, not in the address that was
    // opened.
    auto open = f.call("GET", state::codedOpen(code));
    expectCommonHeaders(open);
    EXPECT_EQ(open.result(), http::status::see_other);
    EXPECT_EQ(open[http::field::location], state::keyedPage(uiKey));
    EXPECT_EQ(open[http::field::cache_control], "no-store");
    EXPECT_EQ(f.call("GET", state::codedOpen(code)).result(), http::status::forbidden)
        << "spent after one use";

    struct Case {
        const char* name;
        std::string target;
    };
    // The UI key has the length and alphabet of a code and still does not work as one, since only
    // issued codes are looked up. None of the refusals may name the key.
    const Case refused[] = {
        {"no code", route::open},
        {"empty code", state::codedOpen("")},
        {"made-up code", state::codedOpen(std::string(32, 'a'))},
        {"the UI key", state::codedOpen(uiKey)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto res = f.call("GET", c.target);
        EXPECT_EQ(res.result(), http::status::forbidden);
        EXPECT_EQ(res.body().find(uiKey), std::string::npos);
    }

    // Codes come only with the token, by POST; a flood keeps only the newest few.
    EXPECT_EQ(
        f.call("POST", route::pageCode, {{"Content-Type", "application/json"}}, "{}").result(),
        http::status::unauthorized);
    // Here the token is right, so the request reaches the handler, which asks for a POST and
    // issues nothing.
    EXPECT_EQ(f.api("GET", route::pageCode).result(), http::status::method_not_allowed);
    // Eight codes are kept at most, and the oldest goes when a ninth is issued. After this one and
    // 20 more, the 14th to the 21st remain, so the first is gone and the last still works.
    auto first = f.ctl->issuePageCode();
    std::string last;
    for (int i = 0; i < 20; ++i) {
        last = f.ctl->issuePageCode();
    }
    EXPECT_FALSE(f.ctl->takePageCode(first));
    EXPECT_TRUE(f.ctl->takePageCode(last));

    auto url = f.ctl->pageOpenURL();
    // rfind from position 0 is a test for a prefix. codedOpen with an empty code gives the address
    // up to the place where the code begins.
    EXPECT_EQ(url.rfind(state::controlBase(ctlPort) + state::codedOpen(""), 0), 0u);
    EXPECT_EQ(url.find(uiKey), std::string::npos);
}

TEST(ControlPage, RefusalNamesTheTrayOnlyWhileOneIsShown) {
    struct Case {
        bool trayShown;
        std::string body;
    } cases[] = {
        {true, vkch::testing::versioned("Varnock Connect Helper v",
                                        "\nOpen this page from the tray icon / the app, or from "
                                        "the Varnock Connect extension.\n")},
        {false, vkch::testing::versioned("Varnock Connect Helper v",
                                         "\nOpen this page with \"VarnockConnectHelper --open\", "
                                         "or from the Varnock Connect extension.\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trayShown);
        Fixture f;
        f.ctl->trayShown = c.trayShown;
        // No key is given, so the answer is the refusal page in both cases; the flag changes just
        // its advice.
        auto res = f.call("GET", "/");
        EXPECT_EQ(res.result(), http::status::forbidden);
        EXPECT_EQ(res.body(), c.body);
    }
}

TEST(ControlStatus, EveryKeyWithItsType) {
    Fixture f;
    auto s = f.ctl->status();
    // The complete set of keys: the size is compared as well, so a field added to status() has to
    // be added here too.
    const std::map<std::string, json::value_t> want{
        {"ok", json::value_t::boolean},
        {"app", json::value_t::string},
        {"version", json::value_t::string},
        {"proxyHost", json::value_t::string},
        {"proxyPort", json::value_t::number_unsigned},
        {"upstream", json::value_t::null},
        {"stats", json::value_t::object},
        {"autostart", json::value_t::boolean},
        {"uptimeSec", json::value_t::number_integer},
        {"udp", json::value_t::boolean},
        {"proxyScheme", json::value_t::string},
        {"proxyAuth", json::value_t::object},
        {"scope", json::value_t::string},
        {"logFile", json::value_t::string},
        {"needsRegistration", json::value_t::boolean},
        {"upstreamProtocol", json::value_t::string},
    };
    EXPECT_EQ(s.size(), want.size()) << s.dump();
    for (const auto& [k, type] : want) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(s.contains(k));
        // The JSON library keeps signed and unsigned integers as separate types, and which one
        // comes out depends on the C++ type of the source. is_number_integer accepts both.
        if (k == "proxyPort" || k == "uptimeSec") {
            EXPECT_TRUE(s[k].is_number_integer());
        } else {
            EXPECT_EQ(s[k].type(), type);
        }
    }
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["app"], "Varnock Connect Helper");
    EXPECT_EQ(s["version"], std::string(vkch::version));
    EXPECT_EQ(s["proxyHost"], "127.0.0.1");
    EXPECT_EQ(s["proxyPort"], f.px->Port());
    // Uptime is cut to whole seconds, so 0.9 s reads as 0. This holds as long as the status is
    // asked for within a second of building the Control.
    EXPECT_EQ(s["uptimeSec"], 0);
    EXPECT_EQ(s["udp"], false);
    EXPECT_EQ(s["autostart"], false);
    EXPECT_EQ(s["proxyScheme"], "http");
    EXPECT_EQ(s["scope"], "browser-only");
    EXPECT_EQ(s["proxyAuth"], json({{"username", "vkconnect"}, {"password", localKey}}));
    EXPECT_EQ(s["stats"], localproxy::statsToJson(f.px->Stats()));
    EXPECT_EQ(s["logFile"], (state::configDir() / "helper.log").string());
    EXPECT_EQ(s["upstreamProtocol"], "");

    f.autostart = true;
    EXPECT_EQ(f.ctl->status()["autostart"], true) << "autostart must be read anew";
}

TEST(ControlStatus, UpstreamViewAndUdp) {
    struct Case {
        const char* body;
        json view;
        bool udp;
        const char* protocol;
    };
    // The view shows the type in lower case ("HTTP" becomes "http") and reduces the login to one
    // flag, which a user name without a password also sets. UDP is reported for SOCKS5 alone.
    const Case cases[] = {
        {R"({"type":"socks5","host":"proxy.example.net","port":1080,"username":"u","password":"p"})",
         {{"type", "socks5"}, {"host", "proxy.example.net"}, {"port", 1080}, {"hasLogin", true}},
         true,
         "SOCKS5 upstream"},
        {R"({"type":"HTTP","host":"proxy.example.net","port":8080})",
         {{"type", "http"}, {"host", "proxy.example.net"}, {"port", 8080}, {"hasLogin", false}},
         false,
         "HTTP upstream"},
        {R"({"type":"https","host":"proxy.example.net","port":443,"username":"u"})",
         {{"type", "https"}, {"host", "proxy.example.net"}, {"port", 443}, {"hasLogin", true}},
         false,
         "HTTPS upstream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Fixture f;
        auto res = f.api("POST", route::upstream, c.body);
        ASSERT_EQ(res.result(), http::status::ok) << res.body();
        auto got = bodyJSON(res);
        EXPECT_EQ(got["upstream"], c.view);
        EXPECT_EQ(got["udp"], c.udp);
        EXPECT_EQ(got["upstreamProtocol"], c.protocol);
        // Looks for the password as a JSON string with both quotes. Keys such as "port" do not
        // match, as their second character is not a quote.
        EXPECT_EQ(res.body().find("\"p\""), std::string::npos) << "password in reply";
        EXPECT_EQ(f.ctl->status()["upstream"], c.view);

        // The reply to clearing is already the new status, so a caller needs no second request to
        // see the change.
        auto cleared = bodyJSON(f.api("POST", route::clear));
        EXPECT_TRUE(cleared["upstream"].is_null());
        EXPECT_EQ(cleared["udp"], false);
        EXPECT_EQ(cleared["upstreamProtocol"], "");
        EXPECT_FALSE(f.px->Upstream().has_value());
    }
}

TEST(ControlUpstream, BodyLimitAndTrailingBytes) {
    const std::string head = R"({"type":"socks5","host":"proxy.example.net","port":1080,"x":")";
    // Builds a body of exactly total bytes: the head, filler inside the last string, and two bytes
    // for the closing quote and brace.
    auto padded = [&](std::size_t total) {
        std::string s = head;
        s.append(total - head.size() - 2, 'z');
        s += "\"}";
        return s;
    };
    struct Case {
        const char* name;
        std::string body;
        http::status want;
    };
    // The handler reads the first 8192 bytes. With padded(8192) the closing brace is the last byte
    // read; with padded(8193) it is cut off and the object stays open, hence "bad json". A value
    // that is complete within the limit is accepted whatever follows it, even a second value or
    // padding past the limit.
    const Case cases[] = {
        {"exactly 8192 bytes", padded(8192), http::status::ok},
        {"closing brace after the limit", padded(8193), http::status::bad_request},
        {"much longer", padded(20000), http::status::bad_request},
        {"garbage after the value",
         R"({"type":"socks5","host":"proxy.example.net","port":1080} trailing {)",
         http::status::ok},
        {"second value after the first",
         R"({"type":"socks5","host":"proxy.example.net","port":1080}{"type":"ftp"})",
         http::status::ok},
        {"valid value then padding past the limit",
         R"({"type":"socks5","host":"proxy.example.net","port":1080})" + std::string(10000, ' ') +
             "x",
         http::status::ok},
        {"unknown keys ignored",
         R"({"type":"socks5","host":"proxy.example.net","port":1080,"extra":[1,{"a":null}]})",
         http::status::ok},
        {"nulls count as absent",
         R"({"type":"socks5","host":"proxy.example.net","port":1080,"username":null})",
         http::status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto res = f.api("POST", route::upstream, c.body);
        EXPECT_EQ(res.result(), c.want) << res.body();
        if (c.want == http::status::bad_request) {
            EXPECT_EQ(bodyJSON(res), json({{"ok", false}, {"error", "bad json"}}));
            EXPECT_FALSE(f.px->Upstream().has_value());
        } else {
            EXPECT_TRUE(f.px->Upstream().has_value());
        }
    }
}

TEST(ControlUpstream, FailedValidationKeepsTheCurrentUpstream) {
    // One fixture for all the cases, so the upstream set here has to survive each refusal in turn.
    // The handler calls SetUpstream only after Validate has found nothing wrong.
    Fixture f;
    const std::string good = R"({"type":"socks5","host":"proxy.example.net","port":1080})";
    ASSERT_EQ(f.api("POST", route::upstream, good).result(), http::status::ok);
    struct Case {
        const char* body;
        const char* error;
    };
    // A null body is read as an empty record and not as a call to clear the upstream, so it fails
    // on the type like the unknown "socks4".
    const Case cases[] = {
        {R"({"type":"socks4","host":"proxy.example.net","port":1080})",
         "type must be socks5, http or https"},
        {R"({"type":"socks5","host":"","port":1080})", "invalid host"},
        {R"({"type":"socks5","host":"proxy.example.net","port":0})", "invalid port"},
        {R"({"type":"socks5","host":"proxy.example.net","port":1080,"password":"p"})",
         "password without username"},
        {R"({"type":"socks5","host":"127.0.0.1","port":1080})",
         "upstream must not be a local address"},
        {"null", "type must be socks5, http or https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = f.api("POST", route::upstream, c.body);
        EXPECT_EQ(res.result(), http::status::bad_request);
        EXPECT_EQ(bodyJSON(res), json({{"ok", false}, {"error", c.error}}));
        ASSERT_TRUE(f.px->Upstream().has_value());
        EXPECT_EQ(f.px->Upstream()->Host, "proxy.example.net");
    }
}

TEST(ControlUpstream, LogsOnlyARealChangeAndNeverTheLogin) {
    // Declared before the fixture, so it is already capturing while the fixture is built and is
    // destroyed after it.
    LogCapture log;
    Fixture f;
    const std::string body =
        R"({"type":"socks5","host":"secret-host.example.net","port":1080,"username":"alice-user","password":"hunter2-pass"})";
    ASSERT_EQ(f.api("POST", route::upstream, body).result(), http::status::ok);
    ASSERT_EQ(f.api("POST", route::upstream, body).result(), http::status::ok);
    ASSERT_EQ(
        f.api("POST", route::upstream, R"({"type":"http","host":"other.example.net","port":3128})")
            .result(),
        http::status::ok);
    ASSERT_EQ(f.api("POST", route::clear).result(), http::status::ok);
    auto text = log.text();
    EXPECT_NE(text.find("upstream set: socks5 (login: true)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("upstream set: http (login: false)\n"), std::string::npos) << text;
    // Four requests, two lines: the repeated body changes nothing, so SetUpstream reports no
    // change and no line is written, and clearing logs nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line per real change:\n"
                                                             << text;
    // The upstream's host counts as private as well: the log names just the type and whether there
    // is a login.
    for (const char* secret : {"secret-host", "other.example", "alice-user", "hunter2-pass",
                               token.c_str(), localKey.c_str()}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(ControlAutostart, SwitchesAndReportsTheSetting) {
    struct Case {
        const char* name;
        const char* body;
        bool fail;
        http::status want;
        // What setAutostart should have been called with; empty when the body is refused before
        // the setter is reached.
        std::vector<bool> calls;
        bool after;
    };
    const Case cases[] = {
        {"on", R"({"enabled":true})", false, http::status::ok, {true}, true},
        {"off", R"({"enabled":false})", false, http::status::ok, {false}, false},
        {"missing key reads as off", R"({})", false, http::status::ok, {false}, false},
        {"null reads as off", R"({"enabled":null})", false, http::status::ok, {false}, false},
        {"other keys ignored", R"({"enabled":true,"x":1})", false, http::status::ok, {true}, true},
        {"number", R"({"enabled":1})", false, http::status::bad_request, {}, true},
        {"not an object", R"([true])", false, http::status::bad_request, {}, true},
        {"failure",
         R"({"enabled":false})",
         true,
         http::status::internal_server_error,
         {false},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Starts switched on, so that both a switch to off and a refusal that changes nothing can
        // be seen in the final value.
        f.autostart = true;
        if (c.fail) {
            f.autostartErr = std::make_error_code(std::errc::permission_denied);
        }
        auto res = f.api("POST", route::autostart, c.body);
        EXPECT_EQ(res.result(), c.want);
        auto got = bodyJSON(res);
        if (c.want == http::status::ok) {
            EXPECT_EQ(got["autostart"], c.after);
        } else if (c.want == http::status::internal_server_error) {
            EXPECT_EQ(got, json({{"ok", false}, {"error", "could not change start-on-login"}}));
        } else {
            EXPECT_EQ(got, json({{"ok", false}, {"error", "bad json"}}));
        }
        EXPECT_EQ(f.autostartCalls, c.calls);
        EXPECT_EQ(f.autostart, c.after);
    }
}

TEST(ControlRegistration, OfferedOnlyToAPersonsHelperThatNoBrowserReaches) {
    struct Case {
        const char* name;
        bool offer;
        bool registered;
        bool needs;
    };
    const Case cases[] = {
        {"started by a person, not registered", true, false, true},
        {"started by a person, registered", true, true, false},
        // A browser or start-on-login found it through a registration, whatever it names now.
        {"started in the background, not registered", false, false, false},
        {"started in the background, registered", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.ctl->offerRegistration = c.offer;
        f.registered = c.registered;
        EXPECT_EQ(f.ctl->status()["needsRegistration"], c.needs);
    }
    // One Control asked twice with a registration appearing in between. The answer has to follow,
    // so status must not keep an earlier one.
    Fixture f;
    f.ctl->offerRegistration = true;
    EXPECT_EQ(f.ctl->status()["needsRegistration"], true);
    f.registered = true;
    EXPECT_EQ(f.ctl->status()["needsRegistration"], false) << "must be read anew";
}

TEST(ControlRegistration, RegisterRouteRegistersAndSaysWhyNot) {
    struct Case {
        const char* name;
        std::optional<std::string> err;
        bool findsNoBrowser;
        http::status want;
        std::string error;  // of a refusal
        // Looked for as a part of the log, so the start of a long message is enough.
        std::string logged;
    };
    // The second error is the fake's own text, handed on unchanged to both the reply and the log.
    // In the third case registering reports success but registeredHere still says no, and the
    // route puts in its own advice about starting a browser.
    const Case cases[] = {
        {"registers", std::nullopt, false, http::status::ok, "", "registered with the browsers"},
        {"a step fails",
         "cannot write the native-messaging manifest /opt/x/m.json: Permission denied", false,
         http::status::internal_server_error,
         "cannot write the native-messaging manifest /opt/x/m.json: Permission denied",
         "registering with the browsers failed: cannot write the native-messaging manifest "
         "/opt/x/m.json: Permission denied"},
        {"no browser to register with", std::nullopt, true, http::status::internal_server_error,
         "no browser found: start your browser once, then try again",
         "registering with the browsers failed: no browser found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Fixture f;
        f.ctl->offerRegistration = true;
        f.registerErr = c.err;
        f.registeringFindsNoBrowser = c.findsNoBrowser;
        auto res = f.api("POST", route::registerHost, "{}");
        EXPECT_EQ(res.result(), c.want);
        auto got = bodyJSON(res);
        if (c.want == http::status::ok) {
            EXPECT_EQ(got["ok"], true);
            EXPECT_EQ(got["needsRegistration"], false) << "the reply shows the new state";
        } else {
            EXPECT_EQ(got, json({{"ok", false}, {"error", c.error}}));
            // A failed attempt must leave the offer standing, so that the page can try again.
            EXPECT_EQ(f.ctl->status()["needsRegistration"], true);
        }
        EXPECT_EQ(f.registerCalls, 1);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }

    // The method is checked before registering starts, so a GET changes nothing.
    Fixture f;
    EXPECT_EQ(f.api("GET", route::registerHost).result(), http::status::method_not_allowed);
    EXPECT_EQ(f.registerCalls, 0);
}

TEST(ControlQuit, RaisesQuitOnceAfterTheDelay) {
    Fixture f;
    f.ctl->quitDelay = std::chrono::milliseconds(50);
    // Quitting needs the token and a POST but no body or content type. The second request is
    // answered in the same way, yet it starts no timer, because quitScheduled is already set.
    auto first = f.api("POST", route::quit, "", "");
    auto second = f.api("POST", route::quit, "{}", "application/json");
    EXPECT_EQ(bodyJSON(first), json({{"ok", true}}));
    EXPECT_EQ(bodyJSON(second), json({{"ok", true}}));
    // The io_context has not run yet, so the timer cannot have fired, however slow the machine is.
    EXPECT_FALSE(f.ctl->quit.raised()) << "the reply must go out before the quit";
    // Only the delay timer is pending: run() returns once it has fired, and only once.
    f.ioc.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(f.ctl->quit.raised());
    auto third = f.api("POST", route::quit);
    EXPECT_EQ(bodyJSON(third), json({{"ok", true}}));
    // run_for left the io_context stopped when its work ran out, and a stopped context runs
    // nothing. Without the restart, poll would return 0 in any case.
    f.ioc.restart();
    EXPECT_EQ(f.ioc.poll(), 0u);
}

// A failed tunnel shows in the history at once, with its words and what to do; an upstream
// change starts the history afresh, and the same settings handed over again do not.
TEST(ControlHistory, FailuresShowAndAnUpstreamChangeForgetsThem) {
    Fixture f;
    asio::co_spawn(f.ioc, f.px->Serve(), [](std::exception_ptr) {});
    // Keeps run from returning in moments when the proxy has nothing pending.
    auto work = asio::make_work_guard(f.ioc);
    // The proxy works on this thread while the test calls the control handler from its own, so
    // requests and failures meet as they would in the running program.
    std::thread net([&f] { f.ioc.run(); });
    // Asks the proxy for a tunnel with a correct login, so that the failure is about the upstream
    // and not about the credentials. The client blocks on an io_context of its own, apart from the
    // one that serves the proxy.
    auto tunnelFails = [&f] {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), f.px->Port()));
        std::string req = "CONNECT site.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                          util::base64Encode("vkconnect:" + localKey) + "\r\n\r\n";
        asio::write(s, asio::buffer(req));
        std::string reply;
        char buf[1024];
        boost::system::error_code ec;
        // Reads until the proxy closes the connection, which arrives as an error and ends the
        // loop. The last read adds 0 bytes.
        while (!ec) {
            auto n = s.read_some(asio::buffer(buf), ec);
            reply.append(buf, n);
        }
        return reply;
    };
    auto history = [&f] {
        auto h = bodyJSON(f.api("GET", route::history));
        expectHistoryShape(h);
        return h;
    };

    EXPECT_TRUE(history()["failures"].empty());
    // Two failures of the same kind, which must come out as one entry with a count of 2.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tunnelFails().rfind("HTTP/1.1 502 ", 0), 0u);
    }
    auto h = history();
    ASSERT_EQ(h["failures"].size(), 1u) << h.dump();
    EXPECT_EQ(h["failures"][0]["code"], "no-upstream");
    EXPECT_EQ(h["failures"][0]["count"], 2);
    EXPECT_EQ(h["failures"][0]["error"],
              "no upstream proxy set: choose one in the Varnock Connect extension");
    EXPECT_EQ(h["failures"][0]["hint"], "choose a proxy in the Varnock Connect extension");
    // Both times are in milliseconds since the epoch; the 10 000 leave ten seconds for a slow
    // machine.
    EXPECT_NEAR(h["failures"][0]["lastAt"].get<double>(), static_cast<double>(util::unixMillis()),
                10'000);
    // No tunnel was opened, so there is no waiting time to take a median of: null, and not 0,
    // which would read as an instant connection.
    EXPECT_TRUE(h["wait"]["medianMs"].is_null());
    EXPECT_EQ(h["wait"]["count"], 0);

    // No upstream again: nothing changed, nothing is forgotten.
    EXPECT_EQ(f.api("POST", route::clear).result(), http::status::ok);
    EXPECT_EQ(history()["failures"].size(), 1u);

    auto set = f.api("POST", route::upstream,
                     R"({"type":"socks5","host":"proxy.example.net","port":1080})");
    ASSERT_EQ(set.result(), http::status::ok) << set.body();
    h = history();
    EXPECT_TRUE(h["failures"].empty()) << h.dump();
    // Nothing from before the change: a second may have ended since, with nothing in it.
    for (const auto& key : {"bytesUp", "bytesDown", "opened", "failed"}) {
        EXPECT_LE(h[key].size(), 1u) << key;
        EXPECT_EQ(h[key].dump(), h[key].empty() ? "[]" : "[0]") << key;
    }

    // The thread uses the fixture's io_context, so it has to end before the fixture goes. stop
    // makes run return even with handlers still waiting, and join waits for that.
    f.px->Close();
    work.reset();
    f.ioc.stop();
    net.join();
}

// ---- the server on a real loopback socket ----

struct LiveServer {
    // The fixture brings its own Control, which has no open listener and is not used for these
    // connections. The one under test is live, declared after the fixture so that it is destroyed
    // before the state and proxy it refers to.
    Fixture f;
    std::unique_ptr<Control> live;
    std::uint16_t port = 0;
    std::thread net;

    explicit LiveServer(ServerLimits lim = {}) {
        // Port 0 lets the system pick a free one, so that runs side by side do not collide.
        tcp::acceptor ln(f.ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = ln.local_endpoint().port();
        // okHost and okOrigin compare with the port in the state, so it must be the real one
        // before the first request; with the fixed ctlPort every request would be answered 403.
        f.st.ControlPort = port;
        live = std::make_unique<Control>(f.st, *f.px, f.ioc, std::move(ln));
        // Replaces the desktop default, so that a status reply does not look at the settings of
        // the machine running the tests.
        live->autostartEnabled = [] { return false; };
        live->limits = lim;
        asio::co_spawn(f.ioc, live->Serve(), [](std::exception_ptr e) {
            if (e) {
                ADD_FAILURE() << "Serve ended by an exception";
            }
        });
        // Started last, once the limits and fakes are in place, since the spawned Serve begins to
        // run with this thread. The 60 seconds bound how long a stuck server keeps it going.
        net = std::thread([this] { f.ioc.run_for(std::chrono::seconds(60)); });
    }
    // Close may be carried out on the server's thread, so that thread is ended and joined here,
    // before the members it works on are destroyed.
    ~LiveServer() {
        live->Close();
        f.px->Close();
        f.ioc.stop();
        net.join();
    }

    std::string host() const { return state::controlHost(port); }

    // A blocking client socket. Nobody runs clientIo, as calls that wait for their own result do
    // not need it.
    tcp::socket connect() {
        tcp::socket s(clientIo);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        return s;
    }

    asio::io_context clientIo;
};

// Collects what the server sends until the connection ends, by a normal close or by an error, and
// returns what came before. On a connection that is kept alive it would wait, so callers ask for a
// close or expect one.
std::string readAll(tcp::socket& s) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) {
            return out;
        }
    }
}

TEST(ControlServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    LiveServer srv;
    auto s = srv.connect();
    // Shared by all the reads on this connection: http::read may take in more than one message and
    // leaves the rest here for the next call.
    beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
        Request req{http::verb::get, route::ping, 11};
        req.set(http::field::host, srv.host());
        req.set(header::token, token);
        http::write(s, req);
        Response res;
        http::read(s, buf, res);
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_TRUE(res.keep_alive());
        EXPECT_EQ(json::parse(res.body()),
                  json({{"ok", true}, {"version", std::string(vkch::version)}}));
    }
    // HTTP/1.0 without keep-alive ends the connection after the reply.
    Request req{http::verb::get, route::ping, 10};
    req.set(http::field::host, srv.host());
    req.set(header::token, token);
    http::write(s, req);
    // Returns only once the server has closed, so getting past this line is itself the proof that
    // the connection was not kept.
    auto rest = readAll(s);
    EXPECT_TRUE(rest.starts_with("HTTP/1.0 200")) << rest;
}

TEST(ControlServer, OversizedHeaderAndGarbageAreRefused) {
    LiveServer srv;
    {
        auto s = srv.connect();
        // The padding alone is 17 * 1024 = 17408 bytes, which takes the head over the server's
        // limit. The write tolerates an error, as the server may answer and close before it has
        // read everything.
        std::string req = "GET /api/ping HTTP/1.1\r\nHost: " + srv.host() +
                          "\r\nX-Pad: " + std::string(17 * 1024, 'x') + "\r\n\r\n";
        boost::system::error_code ec;
        asio::write(s, asio::buffer(req), ec);
        EXPECT_TRUE(readAll(s).starts_with("HTTP/1.1 431")) << "oversized header";
    }
    {
        auto s = srv.connect();
        asio::write(s, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
        EXPECT_TRUE(readAll(s).starts_with("HTTP/1.1 400")) << "garbage";
    }
    // The server still works.
    auto s = srv.connect();
    // The explicit close is needed because HTTP/1.1 keeps connections by default, and readAll
    // would then wait for the idle limit.
    std::string ok =
        "GET /logo.png HTTP/1.1\r\nHost: " + srv.host() + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(ok));
    EXPECT_TRUE(readAll(s).starts_with("HTTP/1.1 200"));
}

TEST(ControlServer, LargeBodyIsAnsweredAndExpectContinueHonoured) {
    LiveServer srv;
    const std::string value = R"({"type":"socks5","host":"proxy.example.net","port":1080})";
    // The value is complete within the first bytes and 3 MiB of blanks follow, so the setting can
    // be accepted without the padding being looked at.
    std::string body = value + std::string(3 * 1024 * 1024, ' ');
    auto s = srv.connect();
    std::string head = "POST /api/upstream HTTP/1.1\r\nHost: " + srv.host() + "\r\n" +
                       header::token + ": " + token +
                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // The head goes alone and the body waits for the interim 100 reply, as Expect asks. A server
    // that did not send it would leave both sides waiting.
    asio::write(s, asio::buffer(head));
    beast::flat_buffer buf;
    http::response<http::empty_body> cont;
    // An interim reply has a head and no body, so only the header is read; the final reply follows
    // on the same connection and buffer.
    http::response_parser<http::empty_body> contParser;
    http::read_header(s, buf, contParser);
    EXPECT_EQ(contParser.get().result(), http::status::continue_);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(body), ec);  // the server may stop reading part way
    Response res;
    http::read(s, buf, res, ec);
    EXPECT_EQ(res.result(), http::status::ok) << ec.message();
    // The connection is given up after the reply, so body bytes still on their way cannot be taken
    // for the start of a next request.
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(srv.f.px->Upstream().has_value());
}

// A chunked body has no length to bound up front, and its chunk lines, extensions and trailers
// no bound of their own: such a request is refused right after its head, and nothing more of it
// is read, whatever follows and whoever sends it.
TEST(ControlServer, ChunkedBodiesAreRefusedAfterTheHead) {
    const std::string tokenLine = std::string(header::token) + ": " + token + "\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string tail;  // what the client goes on sending after the head
    };
    const Case cases[] = {
        {"a chunk extension without end, no token", "Transfer-Encoding: chunked\r\n",
         "1;x=" + std::string(64 * 1024, 'a')},
        {"chunk-size digits without end", tokenLine + "Transfer-Encoding: chunked\r\n",
         std::string(64 * 1024, '0')},
        {"trailers without end", tokenLine + "Transfer-Encoding: chunked\r\n",
         "0\r\n" + std::string(64 * 1024, 't')},
        {"another coding before chunked", tokenLine + "Transfer-Encoding: gzip, chunked\r\n",
         "1\r\n"},
        {"chunked with Expect: 100-continue",
         tokenLine + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n", ""},
    };
    // Shorter than the defaults of 5 and 10 seconds, so a server that waited for the rest of such
    // a body would give up soon and not hold the test.
    ServerLimits lim;
    lim.header = std::chrono::seconds(2);
    lim.request = std::chrono::seconds(2);
    // One server takes the cases in turn, so each also shows that it still works after the refusal
    // before.
    LiveServer srv(lim);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = srv.connect();
        std::string head = "POST /api/upstream HTTP/1.1\r\nHost: " + srv.host() +
                           "\r\nContent-Type: application/json\r\n" + c.headers + "\r\n";
        boost::system::error_code ec;
        asio::write(s, asio::buffer(head + c.tail), ec);  // may meet the server's close
        auto reply = readAll(s);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
        // The server has stopped reading: going on sending soon fails.
        const std::string more(64 * 1024, 'a');
        // Up to 256 * 64 KiB = 16 MiB, far more than socket buffers would normally swallow. If the
        // first write already met the close, ec is set and the loop does not run.
        for (int i = 0; i < 256 && !ec; ++i) {
            asio::write(s, asio::buffer(more), ec);
        }
        EXPECT_TRUE(ec) << "the server read 16 MiB past the head";
    }
    EXPECT_FALSE(srv.f.px->Upstream().has_value());
}

TEST(ControlServer, HeaderTimeLimitClosesASilentClient) {
    ServerLimits lim;
    lim.header = std::chrono::milliseconds(200);
    LiveServer srv(lim);
    auto s = srv.connect();
    // The blank line that ends a head never comes, so the server can only wait until its 200 ms
    // are over. It then closes without a reply, hence the empty text.
    asio::write(s, asio::buffer(std::string("GET /api/ping HTTP/1.1\r\n")));
    // Ends by itself; a hang here fails through the test's time-out.
    EXPECT_EQ(readAll(s), "");
}

TEST(ControlServer, CloseEndsIdleConnectionsAndTheListener) {
    LiveServer srv;
    // Two states a connection can be in when Close comes: this one has sent nothing, the next has
    // stopped in the middle of a header.
    auto idle = srv.connect();
    auto busy = srv.connect();
    asio::write(busy, asio::buffer(std::string("GET /api/ping HTTP/1.1\r\nHost: x")));
    // Make sure both connections are being served before closing.
    {
        // Connections are accepted in the order they were made, so an answered probe means that
        // the two before it have been taken over as well.
        auto probe = srv.connect();
        std::string ok =
            "GET /logo.png HTTP/1.1\r\nHost: " + srv.host() + "\r\nConnection: close\r\n\r\n";
        asio::write(probe, asio::buffer(ok));
        ASSERT_TRUE(readAll(probe).starts_with("HTTP/1.1 200"));
    }
    srv.live->Close();
    // Both end without a single byte: Close drops connections and does not answer half a request
    // first.
    EXPECT_EQ(readAll(idle), "");
    EXPECT_EQ(readAll(busy), "");
    tcp::socket late(srv.clientIo);
    boost::system::error_code ec;
    bool refused = false;
    // Close may return before the listener is shut on the server's thread, so a connect can still
    // succeed for a moment. 200 tries with 10 ms between them allow about two seconds.
    for (int i = 0; i < 200 && !refused; ++i) {
        // A new socket for each try, as one that has been through a connect is not ready for
        // another.
        late = tcp::socket(srv.clientIo);
        late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), srv.port), ec);
        refused = static_cast<bool>(ec);
        if (!refused) {
            late.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(refused) << "listener still accepting after Close";
}

}  // namespace
}  // namespace vkch::control
