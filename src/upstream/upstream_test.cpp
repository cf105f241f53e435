/*
 * Pins down the rules for upstream settings, their JSON forms, and the texts and hints of the
 * error codes. Most checks run over tables, with SCOPED_TRACE naming the failing row. Validate
 * reads the process environment, so tests that depend on the local-address rule set
 * VKCH_ALLOW_LOCAL_UPSTREAM through EnvGuard, which puts the former state back at the end of its
 * scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "upstream/upstream.hpp"
#include "util/sys.hpp"

namespace vkch::upstream {
namespace {

// Sets or clears an environment variable for one scope.
class EnvGuard {
public:
    // The old value is read in the initialiser list, before the body overwrites it. A null value
    // clears the variable, which differs from setting it to an empty string.
    EnvGuard(const char* n, const char* value) : name(n), old(util::getEnv(n)) {
        util::setEnv(n, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Runs on an early return from a failed assertion as well, so the setting does not leak into
    // later tests of the same process.
    ~EnvGuard() { util::setEnv(name, old); }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name;
    std::optional<std::string> old;
};

// Builds a fresh record on each call, so a test may change its copy freely. The type is already in
// lower case, so Kind is right even without Validate.
Upstream valid() { return Upstream{"socks5", "proxy.example", 1080, "user", "pass"}; }

TEST(Validate, RulesInOrderWithTheirMessages) {
    // Cleared so that a row wrongly judged local shows up as an error, instead of passing under a
    // "1" inherited from outside.
    EnvGuard env("VKCH_ALLOW_LOCAL_UPSTREAM", nullptr);
    struct Case {
        const char* name;
        // Rows give the five settings and leave Kind to its initialiser. "HTTPS" therefore starts
        // as socks5 and becomes https only inside Validate.
        Upstream u;
        std::optional<std::string> want;
    } cases[] = {
        {"valid", valid(), std::nullopt},
        {"type trimmed and lowered", {" SOCKS5 ", "proxy.example", 1080, "", ""}, std::nullopt},
        {"http", {"http", "proxy.example", 8080, "", ""}, std::nullopt},
        {"https", {"HTTPS", "proxy.example", 443, "", ""}, std::nullopt},
        {"socks is no type",
         {"socks", "proxy.example", 1080, "", ""},
         "type must be socks5, http or https"},
        {"type checked before host",
         {"socks4", "", 0, "", ""},
         "type must be socks5, http or https"},
        {"empty host", {"http", "", 80, "", ""}, "invalid host"},
        {"brackets only", {"http", "[]", 80, "", ""}, "invalid host"},
        {"at sign", {"http", "user@proxy", 80, "", ""}, "invalid host"},
        {"slash", {"http", "proxy/x", 80, "", ""}, "invalid host"},
        {"backslash", {"http", "proxy\\x", 80, "", ""}, "invalid host"},
        {"question mark", {"http", "proxy?x", 80, "", ""}, "invalid host"},
        {"number sign", {"http", "proxy#x", 80, "", ""}, "invalid host"},
        {"inner space", {"http", "pro xy", 80, "", ""}, "invalid host"},
        {"253 bytes", {"http", std::string(253, 'a'), 80, "", ""}, std::nullopt},
        {"254 bytes", {"http", std::string(254, 'a'), 80, "", ""}, "invalid host"},
        {"ipv6 literal", {"http", "[2001:db8::1]", 80, "", ""}, std::nullopt},
        {"port 0", {"http", "proxy", 0, "", ""}, "invalid port"},
        {"port -1", {"http", "proxy", -1, "", ""}, "invalid port"},
        {"port 65536", {"http", "proxy", 65536, "", ""}, "invalid port"},
        {"port 1", {"http", "proxy", 1, "", ""}, std::nullopt},
        {"port 65535", {"http", "proxy", 65535, "", ""}, std::nullopt},
        {"user 255", {"http", "proxy", 80, std::string(255, 'u'), "p"}, std::nullopt},
        {"user 256", {"http", "proxy", 80, std::string(256, 'u'), "p"}, "login too long"},
        {"password 256", {"http", "proxy", 80, "u", std::string(256, 'p')}, "login too long"},
        {"password alone", {"http", "proxy", 80, "", "secret"}, "password without username"},
        {"user alone", {"http", "proxy", 80, "user", ""}, std::nullopt},
    };
    // The reference is not const because Validate rewrites the record it checks.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.u.Validate(), c.want);
    }
}

TEST(Validate, NormalisesEvenWhenRejected) {
    // The type fails first, yet the host must come out normalised. Spaces have to go before
    // brackets: the other way round, the leading spaces would shield "[" from being stripped.
    Upstream u{" SoCkS4 ", "  [2001:db8::1]  ", 1080, "", ""};
    EXPECT_EQ(u.Validate(), "type must be socks5, http or https");
    EXPECT_EQ(u.Type, "socks4");
    EXPECT_EQ(u.Host, "2001:db8::1");
}

TEST(Validate, LocalUpstreamNeedsExactlyOne) {
    const char* localHosts[] = {"localhost", "LocalHost",     "[::1]",
                                "127.0.0.1", "127.200.3.4",   "0.0.0.0",
                                "::",        "api.localhost", "::ffff:127.0.0.1"};
    // Five settings against nine hosts give 45 combinations, and only "1" lets a host through. The
    // cast gives the list a single element type, since nullptr and a string literal would not
    // deduce to the same one.
    for (const char* allow : {(const char*)nullptr, "yes", "01", "true", "1"}) {
        // Lives for one pass of the outer loop, so each setting is undone before the next is
        // applied.
        EnvGuard env("VKCH_ALLOW_LOCAL_UPSTREAM", allow);
        // The null test must come first: building a std::string from a null pointer is undefined.
        bool allowed = allow != nullptr && std::string(allow) == "1";
        for (const char* h : localHosts) {
            SCOPED_TRACE(std::string(h) + " allow=" + (allow ? allow : "unset"));
            Upstream u{"socks5", h, 1080, "", ""};
            auto err = u.Validate();
            if (allowed) {
                EXPECT_EQ(err, std::nullopt);
            } else {
                EXPECT_EQ(err, "upstream must not be a local address");
            }
        }
    }
}

TEST(IsLoopbackHost, OnlyThisMachine) {
    struct Case {
        const char* host;
        bool want;
    } cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {".localhost", true},
        {"a.b.localhost", true},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"[::1]", true},
        {"::", true},
        {"0.0.0.0", true},
        {"::ffff:0.0.0.0", true},
        {"::ffff:127.1.2.3", true},
        {"10.0.0.1", false},
        {"192.168.1.1", false},
        {"localhost.example", false},
        {"mylocalhost", false},
        {"::2", false},
        {"fe80::1%lo", false},
        {" localhost", false},
        {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isLoopbackHost(c.host), c.want);
    }
}

TEST(Upstream, EqualComparesAllFiveFields) {
    auto a = valid();
    EXPECT_TRUE(Equal(a, a));
    EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
    EXPECT_FALSE(Equal(a, std::nullopt));
    EXPECT_FALSE(Equal(std::nullopt, a));
    auto b = a;
    b.Password = "other";
    EXPECT_FALSE(Equal(a, b));
    // Reset from a, so that the next comparison differs in the host alone. Letter case counts
    // there, because Equal compares the text as it stands and normalises nothing.
    b = a;
    b.Host = "PROXY.example";
    EXPECT_FALSE(Equal(a, b));
}

TEST(Upstream, ViewCarriesNoLogin) {
    auto v = valid().View();
    EXPECT_TRUE(v.HasLogin);
    auto j = viewToJson(v);
    // Compared as JSON values, so key order does not matter but an extra key would fail.
    EXPECT_EQ(j, nlohmann::json::parse(
                     R"({"type":"socks5","host":"proxy.example","port":1080,"hasLogin":true})"));
    // Searches the whole text for the password that valid() sets, which would catch it under any
    // key.
    EXPECT_EQ(j.dump().find("pass"), std::string::npos);
}

TEST(UpstreamError, ErrorTextIsCodeColonMessage) {
    UpstreamError e{ErrorCode::timeout, "upstream proxy did not answer"};
    EXPECT_EQ(e.Error(), "timeout: upstream proxy did not answer");
    EXPECT_EQ(codeText(errNoUpstream().Code), "no-upstream");
    EXPECT_EQ(errNoUpstream().Msg,
              "no upstream proxy set: choose one in the Varnock Connect extension");
}

// Every code says what a person can do about it; the words are shown as they are on the
// page, in the tray, in the browser and in the log.
TEST(UpstreamError, EachCodeHasItsTextAndHint) {
    // Timeout and unreachable share a hint, but every text is distinct; codeFromText needs that to
    // lead back to a single code.
    const struct {
        ErrorCode code;
        std::string_view text;
        std::string_view hint;
    } cases[] = {
        {ErrorCode::noUpstream, "no-upstream", "choose a proxy in the Varnock Connect extension"},
        {ErrorCode::timeout, "timeout", "check the proxy's address and port, or your network"},
        {ErrorCode::unreachable, "unreachable",
         "check the proxy's address and port, or your network"},
        {ErrorCode::protocol, "protocol", "check the proxy type"},
        {ErrorCode::auth, "auth", "check the proxy login in the extension"},
        {ErrorCode::target, "target", "the proxy could not reach this site"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codeText(c.code), c.text);
        EXPECT_EQ(codeFromText(c.text), c.code);
        EXPECT_EQ(hint(c.code), c.hint);
    }
    // Matching is exact: a capital letter or a trailing space is enough to yield nothing.
    for (std::string_view other : {"", "Auth", "auth ", "pipeline", "unknown"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(codeFromText(other), std::nullopt);
    }
}

// Only JSON types decide here. A null host counts as absent and an unknown key is ignored, while a
// port given as text, as a fraction or above the signed 64-bit range is refused.
TEST(UpstreamJson, TypesAreChecked) {
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"type":"socks5","host":"h","port":1080,"username":"u","password":"p"})", true},
        {R"({"type":"socks5","host":"h","port":1080,"extra":[1,2]})", true},
        {R"({"type":"socks5","host":"h","port":"1080"})", false},
        {R"({"type":"socks5","host":"h","port":1080.5})", false},
        {R"({"type":5,"host":"h","port":1080})", false},
        {R"({"type":"socks5","host":"h","port":18446744073709551615})", false},
        {R"({"type":"socks5","host":null,"port":1080})", true},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto u = upstreamFromJson(nlohmann::json::parse(c.json));
        EXPECT_EQ(u.has_value(), c.ok);
    }
    // A negative port has the right type, so the reader keeps it. The missing host stays empty,
    // and Validate checks the host before the port, so the message is about the host although -3
    // is out of range too.
    auto u = upstreamFromJson(nlohmann::json::parse(R"({"type":"http","port":-3})"));
    // Must be an assertion that stops the test, since the lines below dereference the optional.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Port, -3);
    EXPECT_EQ(u->Validate(), "invalid host");
}

}  // namespace
}  // namespace vkch::upstream
