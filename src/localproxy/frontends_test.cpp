/*
 * Checks the local proxy's small helpers apart from any real network: the counting write stream,
 * the split of an absolute request target, upgrade detection, and the replies derived from
 * upstream failures. The counting test drives a coroutine over a scripted connection; the others
 * call plain functions directly. Most of the expectations are tables whose rows run in a loop
 * under a trace label, so a failure names its row. No state passes from one test to another, and a
 * new case is usually just a new row.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "localproxy/http_server.hpp"
#include "localproxy/relay.hpp"
#include "localproxy/socks_server.hpp"
#include "util/task.hpp"

#include "run_task.hpp"
#include "script.hpp"

namespace vkch::localproxy {
namespace {

TEST(CountWriter, CountsWhatWasWrittenEvenWhenTheWriteFails) {
    asio::io_context ioc;
    // A peer that takes 7 bytes, then fails every write.
    testing::ScriptConn conn(ioc.get_executor(), std::vector<testing::Step>{});
    conn.writeBudget = 7;
    // Starting at 100 rather than 0 shows that the writer adds to the counter and does not
    // overwrite it: 100 + 7 = 107.
    std::atomic<std::int64_t> counter{100};
    // The connection and counter come in as parameters, not captures, because a coroutine frame
    // keeps its parameters while captures live in the lambda object.
    auto [got, gotN] = testing::runTask(
        ioc,
        [](net::Conn& c,
           std::atomic<std::int64_t>& n) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
            CountWriter w(c, n);
            // async_write repeats async_write_some until all 10 bytes are written or an error
            // comes, so the count must hold over the sum of the calls.
            co_return co_await asio::async_write(w, asio::buffer(std::string_view("0123456789")),
                                                 util::useTuple);
        }(conn, counter));
    EXPECT_EQ(got, asio::error::connection_reset);
    EXPECT_EQ(gotN, 7u);
    EXPECT_EQ(conn.written, "0123456");
    EXPECT_EQ(counter.load(), 107);
}

TEST(AbsoluteURI, Split) {
    struct Case {
        const char* target;
        bool ok;
        const char* scheme;
        const char* authority;
        const char* originForm;
    };
    // Only the scheme is lower-cased; the authority keeps its case, as in Example.com:8080. The
    // fragment is dropped, and a query with no path gains a leading slash. The last row shows that
    // a host:port target still parses, with the host as scheme and an empty authority, so a parsed
    // result alone does not prove there is a host.
    const Case cases[] = {
        {"http://example.com", true, "http", "example.com", "/"},
        {"HTTP://Example.com:8080/a/b?c=d#frag", true, "http", "Example.com:8080", "/a/b?c=d"},
        {"http://user:pw@example.com/x", true, "http", "example.com", "/x"},
        {"http://example.com?q", true, "http", "example.com", "/?q"},
        {"http://[2001:db8::1]:81/", true, "http", "[2001:db8::1]:81", "/"},
        {"https://example.com/", true, "https", "example.com", "/"},
        {"http:///path", true, "http", "", "/path"},
        {"/just/a/path", false, "", "", ""},
        {"example.com:443", true, "example.com", "", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto u = parseAbsoluteURI(c.target);
        // A mismatch ends the whole test here, which keeps the dereferences below from touching an
        // empty optional.
        ASSERT_EQ(u.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(u->scheme, c.scheme);
            EXPECT_EQ(u->authority, c.authority);
            // With an empty authority the rest is not compared, so the originForm given in those
            // rows is not checked.
            if (*c.authority != '\0') {
                EXPECT_EQ(u->originForm, c.originForm);
            }
        }
    }
}

TEST(IsUpgrade, Table) {
    struct Case {
        const char* name;
        const char* connection;
        const char* upgrade;
        bool want;
    };
    // A null pointer leaves the header out, while an empty string sets it with no value; both must
    // count as no upgrade.
    const Case cases[] = {
        {"websocket", "Upgrade", "websocket", true},
        {"upgrade among other tokens", "keep-alive, UPGRADE", "websocket", true},
        {"no upgrade header", "Upgrade", nullptr, false},
        {"empty upgrade header", "Upgrade", "", false},
        {"connection without upgrade", "keep-alive", "websocket", false},
        {"no connection header", nullptr, "websocket", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beast::http::fields h;
        if (c.connection != nullptr) {
            h.set(beast::http::field::connection, c.connection);
        }
        if (c.upgrade != nullptr) {
            h.set(beast::http::field::upgrade, c.upgrade);
        }
        EXPECT_EQ(isUpgrade(h), c.want);
    }
}

TEST(ReplyCodes, FromDialErrors) {
    struct Case {
        const char* name;
        upstream::UpstreamError err;
        std::uint8_t socks;
        unsigned http;
        const char* proxyError;
    };
    using upstream::ErrorCode;
    using UE = upstream::UpstreamError;
    // Target codes 3, 4 and 5 keep their own SOCKS5 reply, while 2, 6 and 9 fall back to 0x04.
    // Only ErrorCode::timeout gives 504: an expired TTL is also reported as connection_timeout,
    // yet stays 502.
    const Case cases[] = {
        {"auth", UE{ErrorCode::auth, "x"}, 0x02, 502, "proxy_configuration_error"},
        {"no upstream", upstream::errNoUpstream(), 0x02, 502, "proxy_configuration_error"},
        {"target refused", upstream::socksTargetError(5), 0x05, 502, "connection_refused"},
        {"target network unreachable", upstream::socksTargetError(3), 0x03, 502,
         "destination_ip_unroutable"},
        {"target host unreachable", upstream::socksTargetError(4), 0x04, 502,
         "destination_unavailable"},
        {"target not allowed", upstream::socksTargetError(2), 0x04, 502,
         "destination_ip_prohibited"},
        {"target TTL expired", upstream::socksTargetError(6), 0x04, 502, "connection_timeout"},
        {"unnamed SOCKS5 code", upstream::socksTargetError(9), 0x04, 502,
         "destination_unavailable"},
        {"HTTP target failure", upstream::httpTargetError(403), 0x04, 502,
         "destination_unavailable"},
        {"refused target host", upstream::upstreamError(upstream::Failure::invalidTarget), 0x04,
         502, "destination_unavailable"},
        {"timeout", UE{ErrorCode::timeout, "slow"}, 0x01, 504, "connection_timeout"},
        {"unreachable", UE{ErrorCode::unreachable, "x"}, 0x01, 502, "destination_unavailable"},
        {"protocol", UE{ErrorCode::protocol, "x"}, 0x01, 502, "http_protocol_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socksCodeFor(c.err), c.socks);
        EXPECT_EQ(httpCodeFor(c.err), c.http);
        EXPECT_EQ(proxyErrorType(c.err), c.proxyError);
    }
}

// The details of a Proxy-Status are a structured-field string: quotes and backslashes are
// escaped, and anything but printable ASCII is left out.
TEST(ReplyCodes, ProxyStatusDetailsAreAQuotedString) {
    EXPECT_EQ(proxyStatus("connection_refused", "upstream: connection refused by target"),
              "VarnockConnectHelper; error=connection_refused; "
              "details=\"upstream: connection refused by target\"");
    // The control byte, CR, LF and both bytes of the UTF-8 letter vanish, leaving the space before
    // them and the full stop after.
    EXPECT_EQ(proxyStatus("destination_unavailable", "say \"no\" \\ \x01\r\n\xc3\xa9."),
              "VarnockConnectHelper; error=destination_unavailable; "
              "details=\"say \\\"no\\\" \\\\ .\"");
}

}  // namespace
}  // namespace vkch::localproxy
