/*
 * A driver calls routeCases with the facts of its running server, sends each row as a request,
 * stores the answer as a SeenReply and passes row, answer and the same facts to expectReply. That
 * function checks what all replies share, then picks the body check by the row's Body value, with
 * expectHistoryShape doing the work for history. The facts serve twice, to fill tokens, ports and
 * keys into the requests and to compare the replies, so both uses need the same server's values.
 * Rows that share one server also depend on each other through its stored upstream, so their order
 * matters.
 */
#pragma once

// The control routes as a table of cases: a request each, and the reply it must get. One
// driver hands them to the request handler in process, another sends them over HTTP to the
// real helper, so both check the same contract.

#include <gtest/gtest.h>
#include "util/version.hpp"
#include "versioned.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/control_api.hpp"

namespace vkch::control {

/// How a reply's body is checked.
enum class Body {
    // Compared after parsing, so key order and spacing don't matter, but an extra or absent key
    // fails.
    json,     ///< exactly the case's JSON value
    // Only some keys are checked, so a status object may gain others without a change here.
    status,   ///< a status object whose "upstream" is the case's JSON value
    text,     ///< exactly the case's text, as plain text
    page,     ///< the status page, carrying the token
    logo,     ///< the PNG logo
    history,  ///< a history object, every series within its span
};

// Rows fill this by position, so the order of the fields is the order of the table's columns. The
// last two have defaults and may be left off; a row that needs text must pass nullptr for json to
// reach it.
struct RouteCase {
    std::string name;
    std::string method;
    // Sent as written, with its query and escapes: one row asks for "/api/%70ing" and must be
    // answered as a ping.
    std::string target;
    /// Request headers; "Host" defaults to the server's own, an empty value sends none.
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    Body expect;
    // For Body::status this is the expected upstream alone, and the null default means that none
    // is set.
    nlohmann::json json = nullptr;
    std::string text = {};
};

/// What a driver knows of the server it talks to.
struct ServerFacts {
    std::string token;
    std::string uiKey;
    std::int64_t controlPort = 0;
    // Used only to compare with the port a status reply reports; no request is built from it.
    std::int64_t proxyPort = 0;
};

/// A reply as a driver saw it; header gives nothing for an absent header.
struct SeenReply {
    int status = 0;
    // Returning an optional lets a check compare directly with a literal: an absent header is
    // unequal to any string, so the check fails without a separate test for presence.
    std::function<std::optional<std::string>(const std::string&)> header;
    std::string body;
};

/// Whether a case stops the server once answered: a driver that shares one server among the
/// cases runs it last.
inline bool stopsServer(const RouteCase& c) {
    // The status matters as well as the target: quit is also requested by GET, without a token and
    // from a foreign origin, and those rows expect 405, 401 and 403 from a server that keeps
    // running.
    return c.target == state::route::quit && c.status == 200;
}

// On a shared server the rows need this order, apart from the one that stops it. The status rows
// expect a null upstream, so they come before "upstream" stores one; "clear" then removes it,
// which "autostart on" relies on, as it expects null again. A new row that stores an upstream
// belongs before "clear".
inline std::vector<RouteCase> routeCases(const ServerFacts& s) {
    namespace r = state::route;
    using Headers = std::map<std::string, std::string>;
    using json = nlohmann::json;
    const Headers tok{{state::header::token, s.token}};
    auto typed = [&](const std::string& type) {
        return Headers{{state::header::token, s.token}, {"Content-Type", type}};
    };
    const Headers js = typed("application/json");
    // The right type without a token must give 401, which shows that a correct body type doesn't
    // make up for the absent token.
    const Headers jsNoToken{{"Content-Type", "application/json"}};
    // The version comes from the program's own constant, so a new version needs no edit here.
    const json pong = {{"ok", true}, {"version", std::string(vkch::version)}};
    const json unauthorized = {{"ok", false}, {"error", "unauthorized"}};
    // Under the api root this answer needs the token: the same request without it expects 401, so
    // an unknown path isn't revealed to a caller without one.
    const json notFound = {{"ok", false}, {"error", "not found"}};
    // The comparison is exact, so a 405 reply must carry no "error" key, unlike the other refusals
    // in JSON.
    const json notAllowed = {{"ok", false}};
    // Routes that take a JSON body give this with 415 for a wrong method too, so "upstream by GET"
    // expects 415 where "clear by GET" expects 405.
    const json onlyJSON = {{"ok", false}, {"error", "POST application/json only"}};
    const json badJSON = {{"ok", false}, {"error", "bad json"}};
    // Refusals over Host or Origin are plain text, not JSON, and come even when the token is
    // right.
    const std::string forbidden = "forbidden\n";
    const std::string refusedPage =
        vkch::testing::versioned("Varnock Connect Helper v",
                                 "\nOpen this page with \"VarnockConnectHelper --open\", or "
                                 "from the Varnock Connect extension.\n");
    // The fields are pasted in as raw JSON text, so a row can send wrong types: "port":"1080"
    // reaches the server as a string and must be refused as bad JSON, which a typed builder would
    // make harder to write.
    auto upstream = [](const std::string& fields) {
        return R"({"type":"socks5","host":"proxy.example.net",)" + fields + "}";
    };
    const std::string socks = upstream(R"("port":1080)");
    // The password is a single letter that expectReply looks for, in quotes, in each status reply.
    // Change it here and that search must change with it.
    const std::string socksLogin = upstream(R"("port":1080,"username":"u","password":"p")");
    // What a status reply shows of the stored upstream: whether it has a login, but neither the
    // username nor the password. The match is exact, so showing either would fail.
    auto view = [](bool login) {
        return json{
            {"type", "socks5"}, {"host", "proxy.example.net"}, {"port", 1080}, {"hasLogin", login}};
    };
    const std::string on = R"({"enabled":true})";
    const std::string statusKeyed = std::string(r::statusPage) + "?" + r::keyParam + "=" + s.uiKey;
    const std::string pingQuery = std::string(r::ping) + "?x=1";
    // The rows with a foreign or capitalised host name still give the right port, so only the name
    // can be the cause of their 403.
    const std::string port = std::to_string(s.controlPort);

    // One case a line: the table reads down its columns.
    // clang-format off
    return {
        {"logo", "GET", r::logo, {}, "", 200, Body::logo},
        {"page", "GET", state::keyedPage(s.uiKey), {}, "", 200, Body::page},
        {"page at /status", "GET", statusKeyed, {}, "", 200, Body::page},
        {"page without key", "GET", r::page, {}, "", 403, Body::text, nullptr, refusedPage},
        {"ping", "GET", r::ping, tok, "", 200, Body::json, pong},
        {"ping by POST", "POST", r::ping, tok, "", 200, Body::json, pong},
        {"ping without token", "GET", r::ping, {}, "", 401, Body::json, unauthorized},
        {"escaped api path", "GET", "/api/%70ing", tok, "", 200, Body::json, pong},
        {"query does not matter", "GET", pingQuery, tok, "", 200, Body::json, pong},
        {"status", "GET", r::status, tok, "", 200, Body::status},
        {"status by POST", "POST", r::status, tok, "", 200, Body::status},
        {"status without token", "GET", r::status, {}, "", 401, Body::json, unauthorized},
        {"history", "GET", r::history, tok, "", 200, Body::history},
        {"history by POST", "POST", r::history, tok, "", 200, Body::history},
        {"history without token", "GET", r::history, {}, "", 401, Body::json, unauthorized},
        {"history with a wrong token", "GET", r::history, {{state::header::token, std::string(64, '0')}}, "", 401, Body::json, unauthorized},
        {"history from a web page", "GET", r::history, {{state::header::token, s.token}, {"Origin", "https://example.com"}}, "", 403, Body::text, nullptr, forbidden},
        {"history by another name", "GET", r::history, {{state::header::token, s.token}, {"Host", "evil.example:" + port}}, "", 403, Body::text, nullptr, forbidden},
        {"upstream", "POST", r::upstream, js, socksLogin, 200, Body::status, view(true)},
        {"upstream with a charset", "POST", r::upstream, typed("application/json; charset=utf-8"), socks, 200, Body::status, view(false)},
        {"upstream by GET", "GET", r::upstream, js, socks, 415, Body::json, onlyJSON},
        {"upstream as text", "POST", r::upstream, typed("text/plain"), socks, 415, Body::json, onlyJSON},
        {"upstream type in capitals", "POST", r::upstream, typed("Application/JSON"), socks, 415, Body::json, onlyJSON},
        {"upstream without type", "POST", r::upstream, tok, socks, 415, Body::json, onlyJSON},
        {"upstream without token", "POST", r::upstream, jsNoToken, socks, 401, Body::json, unauthorized},
        {"upstream malformed", "POST", r::upstream, js, R"({"type":)", 400, Body::json, badJSON},
        {"upstream empty body", "POST", r::upstream, js, "", 400, Body::json, badJSON},
        {"upstream array", "POST", r::upstream, js, "[]", 400, Body::json, badJSON},
        {"upstream port as string", "POST", r::upstream, js, upstream(R"("port":"1080")"), 400, Body::json, badJSON},
        {"upstream port fraction", "POST", r::upstream, js, upstream(R"("port":1080.5)"), 400, Body::json, badJSON},
        {"upstream user as number", "POST", r::upstream, js, upstream(R"("port":1080,"username":7)"), 400, Body::json, badJSON},
        {"upstream port out of range", "POST", r::upstream, js, upstream(R"("port":70000)"), 400, Body::json, {{"ok", false}, {"error", "invalid port"}}},
        {"upstream of another type", "POST", r::upstream, js, R"({"type":"ftp","host":"proxy.example.net","port":1080})", 400, Body::json, {{"ok", false}, {"error", "type must be socks5, http or https"}}},
        {"clear", "POST", r::clear, tok, "", 200, Body::status},
        {"clear by GET", "GET", r::clear, tok, "", 405, Body::json, notAllowed},
        {"clear by lower-case post", "post", r::clear, tok, "", 405, Body::json, notAllowed},
        {"clear without token", "POST", r::clear, {}, "", 401, Body::json, unauthorized},
        {"autostart on", "POST", r::autostart, js, on, 200, Body::status},
        {"autostart by GET", "GET", r::autostart, js, on, 415, Body::json, onlyJSON},
        {"autostart as string", "POST", r::autostart, js, R"({"enabled":"yes"})", 400, Body::json, badJSON},
        {"autostart without token", "POST", r::autostart, jsNoToken, on, 401, Body::json, unauthorized},
        {"register by GET", "GET", r::registerHost, tok, "", 405, Body::json, notAllowed},
        {"register without token", "POST", r::registerHost, jsNoToken, "{}", 401, Body::json, unauthorized},
        {"quit", "POST", r::quit, tok, "", 200, Body::json, {{"ok", true}}},
        {"quit by GET", "GET", r::quit, tok, "", 405, Body::json, notAllowed},
        {"quit without token", "POST", r::quit, {}, "", 401, Body::json, unauthorized},
        {"api root", "GET", r::apiPrefix, tok, "", 404, Body::json, notFound},
        {"api root without token", "GET", r::apiPrefix, {}, "", 401, Body::json, unauthorized},
        {"unknown api", "GET", "/api/nothing", tok, "", 404, Body::json, notFound},
        {"api route with trailing slash", "GET", "/api/ping/", tok, "", 404, Body::json, notFound},
        {"path beside the api", "GET", "/api", tok, "", 404, Body::text, nullptr, "404 page not found\n"},
        {"host without port", "GET", r::ping, {{state::header::token, s.token}, {"Host", state::controlIP}}, "", 403, Body::text, nullptr, forbidden},
        {"host in capitals", "GET", r::logo, {{"Host", "LOCALHOST:" + port}}, "", 403, Body::text, nullptr, forbidden},
        {"foreign origin", "POST", r::quit, {{state::header::token, s.token}, {"Origin", "null"}}, "", 403, Body::text, nullptr, forbidden},
        {"own origin", "GET", r::ping, {{state::header::token, s.token}, {"Origin", state::controlBase(s.controlPort)}}, "", 200, Body::json, pong},
    };
    // clang-format on
}

/// Checks the shape of a history object: its keys and their types, every series one value a
/// second and no longer than the span, the failures each with their words, and the wait.
inline void expectHistoryShape(const nlohmann::json& h) {
    // Text that isn't JSON arrives as a discarded value, which is no object, so it stops here
    // before the key lookups below. The object is const, and looking up an absent key in a const
    // object is undefined.
    ASSERT_TRUE(h.is_object()) << h.dump();
    EXPECT_EQ(h["ok"], true);
    EXPECT_EQ(h["stepMs"], 1000);
    EXPECT_EQ(h["spanSec"], 300);
    EXPECT_TRUE(h["end"].is_number_integer());
    // Four plain values (ok, stepMs, spanSec, end), five series, failures and wait make 11. A key
    // added to the reply fails here until this count is raised.
    EXPECT_EQ(h.size(), 11u) << h.dump();
    // The first series sets the length that the others must match. It may be shorter than 300,
    // even empty, as on a helper that has just started.
    std::size_t length = h["bytesUp"].size();
    EXPECT_LE(length, 300u);
    for (const char* key : {"bytesUp", "bytesDown", "open", "opened", "failed"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(h[key].is_array());
        EXPECT_EQ(h[key].size(), length) << "one value a second in every series";
        for (const auto& v : h[key]) {
            // The type is tested first, so a null or a fraction fails the check rather than being
            // converted.
            EXPECT_TRUE(v.is_number_integer() && v.get<std::int64_t>() >= 0) << v;
        }
    }
    ASSERT_TRUE(h["failures"].is_array());
    // An empty list passes; the loop only checks entries that exist.
    for (const auto& f : h["failures"]) {
        // The five are code, error, hint, count and lastAt.
        EXPECT_EQ(f.size(), 5u) << f;
        for (const char* key : {"code", "error", "hint"}) {
            EXPECT_TRUE(f[key].is_string() && !f[key].get<std::string>().empty()) << f;
        }
        EXPECT_GT(f["count"].get<std::int64_t>(), 0);
        EXPECT_GT(f["lastAt"].get<std::int64_t>(), 0);
    }
    const auto& wait = h["wait"];
    ASSERT_TRUE(wait.is_object());
    EXPECT_EQ(wait.size(), 3u) << wait;
    // The median may be null, while the count beside it must be an integer.
    EXPECT_TRUE(wait["medianMs"].is_null() || wait["medianMs"].is_number()) << wait;
    EXPECT_TRUE(wait["count"].is_number_integer());
    // The wait covers a shorter span than the series, 60 seconds against 300.
    EXPECT_EQ(wait["spanSec"], 60);
}

/// Checks a reply against its case: the status, the headers every reply carries, the body
/// and its type.
inline void expectReply(const RouteCase& c, const SeenReply& r, const ServerFacts& s) {
    using json = nlohmann::json;
    EXPECT_EQ(r.status, c.status) << r.body;
    // These three are checked before the switch, so they hold for refusals and the logo as much as
    // for API replies.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    switch (c.expect) {
        case Body::history:
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            expectHistoryShape(nlohmann::json::parse(r.body, nullptr, false));
            return;
        case Body::json:
        case Body::status: {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_TRUE(r.body.ends_with("\n"));
            // Parsing without exceptions turns a malformed body into a discarded value, which
            // equals none of the table's objects, so the case fails with a message instead of
            // throwing.
            auto got = json::parse(r.body, nullptr, false);
            if (c.expect == Body::json) {
                EXPECT_EQ(got, c.json);
                return;
            }
            // Looking up a key in something other than an object or null throws, so this must stop
            // the check before the lines below.
            ASSERT_TRUE(got.is_object()) << r.body;
            EXPECT_EQ(got["ok"], true);
            EXPECT_EQ(got["proxyPort"], s.proxyPort);
            EXPECT_EQ(got["proxyAuth"]["username"], "vkconnect");
            EXPECT_EQ(got["upstream"], c.json);
            // Searches the raw body, so the password is found under whatever key it appears. The
            // quotes keep the letter p inside other words from matching.
            EXPECT_EQ(r.body.find("\"p\""), std::string::npos) << "a password in the reply";
            return;
        }
        case Body::text:
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body, c.text);
            return;
        case Body::page:
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            // Compared as one string, so the order and spacing of the directives count too.
            EXPECT_EQ(r.header("Content-Security-Policy"),
                      "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                      "script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                      "form-action 'none'; frame-ancestors 'none'");
            // The token must stand in double quotes, as a string literal in the page's script
            // would.
            EXPECT_NE(r.body.find("\"" + s.token + "\""), std::string::npos);
            return;
        case Body::logo:
            EXPECT_EQ(r.header("Content-Type"), "image/png");
            // The eight bytes that open every PNG file. None is zero, so a plain C string holds
            // them whole.
            EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n\x1a\n"));
            return;
    }
}

}  // namespace vkch::control
