/*
 * Drives the HTTP side of the local proxy over real sockets, byte for byte: a test writes a raw
 * request as the client, plays the site on a listener, and compares what comes out at both ends.
 * The fixture holds one proxy and one listener for the whole test, so the upstream setting, the
 * recorded dials and the counters carry over from case to case. An upstream has to be set before a
 * request can reach the listener. From there a test accepts the site's connection, reads the
 * forwarded head, answers, and reads the client's side. Derived fixtures shorten the time limits,
 * so that the deadlines can be watched in a test's time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "localproxy/http_server.hpp"
#include "localproxy/relay.hpp"
#include "rig.hpp"
#include "testsupport.hpp"
#include "util/base64.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative value,
// which a plain char above 0x7F may be.
std::string lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The name is looked for between a line break and a colon, so that it matches a whole header name
// only. "Connection" is not found in "Proxy-Connection: close", and "Te" is not found in "Test:
// 1". The first line of the head can never match, as no line break comes before it.
bool hasHeader(const std::string& head, const std::string& name) {
    return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

// The reply to a request whose answer could not be read from the site, and why for tools.
std::string badAnswer(const std::string& errorType) {
    // The sentence goes in twice, as the text of the body and as the details of the Proxy-Status
    // header. Only the error type differs from one failure to another, and the status is 502 for
    // all of them, a site that answers too late included.
    return localproxy::httpErrText(502, "bad answer from the site",
                                   localproxy::proxyStatus(errorType, "bad answer from the site"));
}

// The base of the tests here: a proxy with the test key and a site for it to reach. Each test gets
// a fresh one, so counts of dials and refusals start anew with a test, but not with a case of its
// table.
struct HttpRig : ::testing::Test {
    // The default argument lets gtest build the fixture without arguments, while a derived fixture
    // can pass limits of its own. The limits are handed over at construction, before the proxy
    // sees its first connection.
    explicit HttpRig(localproxy::Limits limits = {}) : rig(Rig::testKey, limits) {}

    Rig rig;
    Listener origin;

    // Builds a whole request head with a valid login. Whatever is passed as extra must be complete
    // lines, each with its own CRLF, because the last CRLF here is the empty line that ends the
    // head. A body is appended by the caller. No Host header is added, so a test that wants one
    // puts it in extra.
    std::string req(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& version = "HTTP/1.1") {
        return method + " " + target + " " + version +
               "\r\nProxy-Authorization: " + rig.basicAuth() + "\r\n" + extra + "\r\n";
    }
    // Every name is combined with the listener's port, so a.test and b.test are two destinations
    // to the proxy although both end at the same listener. The tests of reuse and of changing
    // sites depend on that.
    std::string url(const std::string& host, const std::string& path = "/") {
        return "http://" + host + ":" + std::to_string(origin.port()) + path;
    }
};

TEST_F(HttpRig, RefusalsKeepTheConnectionTwiceThenClose) {
    auto s = Sock::connectTo(rig.port());
    const std::string bare = "GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\n\r\n";
    // The limit is counted per connection: i = 0 and i = 1 are told keep-alive, i = 2 is told
    // close. The same bare request is sent each time, and it has no body, so the next request
    // starts right after the last one's empty line.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.send(bare));
        auto word = i < 2 ? "keep-alive" : "close";
        EXPECT_EQ(s.recvUntil("\r\n\r\n"),
                  std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"Varnock Connect Helper\", "
                              "charset=\"UTF-8\"\r\nContent-Length: 0\r\nProxy-Connection: ") +
                      word + "\r\nConnection: " + word + "\r\n\r\n");
    }
    EXPECT_TRUE(s.closedByPeer());
    // Refused requests are counted, not connections: three on this single connection make 3.
    EXPECT_EQ(rig.proxy().Stats().AuthDenied, 3);
}

TEST_F(HttpRig, RefusalClosesAtOnce) {
    struct Case {
        const char* name;
        std::string request;
    };
    // In each case the connection cannot or should not go on after the 407. With a body, the bytes
    // after the head would stand where the next request is expected; the other two clients do not
    // expect the connection to stay open, one by its Connection header and one by its version.
    const Case cases[] = {
        {"body", "POST http://x.test/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked body",
         "POST http://x.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"asks to close", "GET http://x.test/ HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0", "GET http://x.test/ HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(c.request));
        auto head = s.recvUntil("\r\n\r\n");
        // Both headers are matched as one string, which also fixes their order and that nothing
        // stands between them.
        EXPECT_NE(head.find("Proxy-Connection: close\r\nConnection: close"), std::string::npos);
        EXPECT_TRUE(s.closedByPeer());
    }
}

// With no upstream set, a request that passes the login check fails at the dial (502); one
// that does not is refused (407).
TEST_F(HttpRig, ProxyAuthorizationForms) {
    auto enc = [](const std::string& s) { return util::base64Encode(s); };
    struct Case {
        const char* name;
        std::optional<std::string> value;  // nothing: no Proxy-Authorization header
        bool ok;
    };
    // The accepted forms show what is forgiven: the case of the scheme and extra spaces on either
    // side of the token. The colon between name and key is not optional, and a scheme without a
    // token is refused like a wrong key.
    const Case cases[] = {
        {"mixed-case scheme", "bAsIc " + enc("vkconnect:" + rig.key()), true},
        {"spaces around the token", "Basic   " + enc("vkconnect:" + rig.key()) + "  ", true},
        {"no colon", "Basic " + enc("vkconnect" + rig.key()), false},
        {"invalid base64", "Basic !!!notbase64", false},
        {"other scheme", "Bearer " + enc("vkconnect:" + rig.key()), false},
        {"too short", "Basic", false},
        {"wrong key", "Basic " + enc("vkconnect:nope"), false},
        {"no header", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        std::string head = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n";
        if (c.value) {
            head += "Proxy-Authorization: " + *c.value + "\r\n";
        }
        ASSERT_TRUE(s.send(head + "\r\n"));
        auto reply = s.recvUntil("\r\n\r\n");
        // The first 13 characters are the version, a space, the three digits and the space after
        // them. The reason and the rest are left out of the comparison, since only the decision on
        // the login counts here.
        EXPECT_EQ(reply.substr(0, 13), c.ok ? "HTTP/1.1 502 " : "HTTP/1.1 407 ") << reply;
    }
}

TEST_F(HttpRig, ConnectTargets) {
    rig.setUpstream();
    struct Case {
        const char* name;
        std::string target;
        std::string host;  // empty: 400 expected
        std::uint16_t port;
    };
    // Without a port, CONNECT means 443. Brackets are taken off before the dial, and an IPv6
    // address without them is refused, because its last group could as well be a port. The limits
    // are tried on both sides: 65536 is one more than a port can be, and a name may have 255 bytes
    // but not 256, the most that the one length byte of a SOCKS5 request can tell.
    const Case cases[] = {
        {"no port", "site.test", "site.test", 443},
        {"bracketed v6 without port", "[2001:db8::1]", "2001:db8::1", 443},
        {"bracketed v6 with port", "[2001:db8::1]:8443", "2001:db8::1", 8443},
        {"port 0", "site.test:0", "", 0},
        {"empty brackets with port", "[]:443", "", 0},
        {"empty brackets", "[]", "", 0},
        {"colon without port", "site.test:", "", 0},
        {"v6 without brackets", "2001:db8::1", "", 0},
        {"open bracket", "[2001:db8::1", "", 0},
        {"port too large", "site.test:65536", "", 0},
        {"name of 255 bytes", std::string(255, 'n') + ":8443", std::string(255, 'n'), 8443},
        {"name of 256 bytes", std::string(256, 'n') + ":8443", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dials add up over the cases, so each is measured against the count before it: a refused
        // target must leave it as it was, an accepted one must raise it by exactly one.
        auto before = rig.dials().size();
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req("CONNECT", c.target)));
        // The reply is compared for refused targets only. For the others it is read so that the
        // attempt is over before the record of dials is looked at; whether the dial succeeded
        // plays no part.
        auto reply = s.recvAll(5s);
        if (c.host.empty()) {
            EXPECT_EQ(reply, localproxy::httpErrText(400, "bad CONNECT target"));
            EXPECT_EQ(rig.dials().size(), before);
        } else {
            auto d = rig.dials();
            ASSERT_EQ(d.size(), before + 1);
            EXPECT_EQ(d.back().host, c.host);
            EXPECT_EQ(d.back().port, c.port);
        }
    }
}

// A client may send its first tunnel bytes without waiting for the 200. Here they leave in the
// same write as the head, so the proxy may read them together with it and has to hand over to the
// tunnel what it has already read.
TEST_F(HttpRig, ConnectTunnelCarriesBytesSentAhead) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(
        s.send(req("CONNECT", "127.0.0.1:" + std::to_string(origin.port())) + "\x16\x03greeting"));
    EXPECT_EQ(s.recvUntil("\r\n\r\n"),
              "HTTP/1.1 200 Connection Established\r\nProxy-Agent: VarnockConnectHelper\r\n\r\n");
    auto o = origin.accept();
    // Ten bytes: the two escaped ones and the eight of "greeting". The escape \x03 ends where it
    // does because g is no hex digit; a text that starts with a to f would be drawn into it and
    // change the count.
    EXPECT_EQ(o.recvExact(10), "\x16\x03greeting");
    ASSERT_TRUE(o.send("reply"));
    EXPECT_EQ(s.recvExact(5), "reply");
}

TEST_F(HttpRig, ErrorReplies) {
    const std::string noUpstream =
        "no upstream proxy set: choose one in the Varnock Connect extension";
    // With an empty errorType the reply must have no Proxy-Status header at all. That holds for
    // the 400s, which are decided from the request alone, before any dial.
    struct Case {
        const char* name;
        bool upstreamSet;
        std::string request;
        unsigned code;
        std::string text;
        // A dial's failure tells tools its cause: the error type and the failure's message.
        std::string errorType = {};
        std::string details = {};
    };
    // The fail.* names make the dial fail with the code that follows the dot, as the expected
    // texts show. Among these failures only the time-out becomes a 504; the others are a 502. The
    // hint in brackets depends on the code as well, so that it tells the user which setting to
    // look at.
    const Case cases[] = {
        {"origin form", true, req("GET", "/index.html"), 400,
         "this is a local proxy, not a web server"},
        {"https absolute URI", true, req("GET", "https://site.test/"), 400,
         "this is a local proxy, not a web server"},
        {"absolute URI without host", true, req("GET", "http:///path"), 400,
         "this is a local proxy, not a web server"},
        {"bad port in URI", true, req("GET", "http://site.test:0/"), 400, "bad target"},
        {"name over 255 bytes in URI", true, req("GET", "http://" + std::string(256, 'n') + "/"),
         400, "bad target"},
        {"no upstream, CONNECT", false, req("CONNECT", "site.test:443"), 502,
         "upstream failed: no-upstream (choose a proxy in the Varnock Connect extension)",
         "proxy_configuration_error", noUpstream},
        {"no upstream, GET", false, req("GET", "http://site.test/"), 502,
         "upstream failed: no-upstream (choose a proxy in the Varnock Connect extension)",
         "proxy_configuration_error", noUpstream},
        {"upstream time-out", true, req("CONNECT", "fail.timeout:443"), 504,
         "upstream failed: timeout (check the proxy's address and port, or your network)",
         "connection_timeout", "upstream failed"},
        {"upstream refused the login", true, req("CONNECT", "fail.auth:443"), 502,
         "upstream failed: auth (check the proxy login in the extension)",
         "proxy_configuration_error", "upstream failed"},
        {"upstream of another type", true, req("GET", "http://fail.protocol/"), 502,
         "upstream failed: protocol (check the proxy type)", "http_protocol_error",
         "upstream failed"},
        {"upstream unreachable", true, req("GET", "http://fail.unreachable/"), 502,
         "upstream failed: unreachable (check the proxy's address and port, or your network)",
         "destination_unavailable", "upstream failed"},
        {"target failure", true, req("GET", "http://fail.target/"), 502,
         "upstream failed: target (the proxy could not reach this site)", "destination_unavailable",
         "upstream failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting outlives a case, so each one sets or clears it. Otherwise the two cases
        // without an upstream would run with the one left by the case before them.
        if (c.upstreamSet) {
            rig.setUpstream();
        } else {
            rig.proxy().SetUpstream(std::nullopt);
        }
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(c.request));
        // The header value is put together by hand here instead of by proxyStatus, so that a
        // change in the format of that function shows up as a failure.
        auto status = c.errorType.empty() ? std::string()
                                          : "VarnockConnectHelper; error=" + c.errorType +
                                                "; details=\"" + c.details + "\"";
        EXPECT_EQ(s.recvAll(), localproxy::httpErrText(c.code, c.text, status));
    }
    // The loop above builds its expected replies with httpErrText, so it would not notice a change
    // within that function. These two literals fix the bytes themselves. The length covers the
    // prefix and the line feed: 24 + 39 + 1 = 64 here, and 24 + 37 + 1 = 62 for the next one.
    EXPECT_EQ(localproxy::httpErrText(400, "this is a local proxy, not a web server"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nContent-Length: 64\r\n\r\n"
              "Varnock Connect Helper: this is a local proxy, not a web server\n");
    EXPECT_EQ(localproxy::httpErrText(504, "upstream failed: timeout (what to do)",
                                      localproxy::proxyStatus("connection_timeout", "slow")),
              "HTTP/1.1 504 Gateway Timeout\r\n"
              "Proxy-Status: VarnockConnectHelper; error=connection_timeout; details=\"slow\"\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 62\r\n\r\n"
              "Varnock Connect Helper: upstream failed: timeout (what to do)\n");
}

TEST_F(HttpRig, ForwardingReusesTheConnectionPerDestination) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    // The client's Host header names another host than the URI does. The URI wins: the site must
    // see Host with a.test and its port, as checked below.
    ASSERT_TRUE(s.send(req("GET", url("a.test"),
                           "Host: wrong.test\r\nProxy-Connection: keep-alive\r\n"
                           "Keep-Alive: 300\r\nTe: trailers\r\nX-Kept: yes\r\n")));
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    auto head = o.recvUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Host: a.test:" + std::to_string(origin.port()) + "\r\n"),
              std::string::npos);
    // These headers concern only the hop between client and proxy, and the first of them carries
    // the login, which must not leave the machine. X-Kept then shows that other headers are not
    // dropped along with them.
    for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "Keep-Alive", "Te"}) {
        EXPECT_FALSE(hasHeader(head, gone)) << gone;
    }
    EXPECT_TRUE(hasHeader(head, "X-Kept"));
    ASSERT_TRUE(
        o.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=5\r\n"
               "Connection: keep-alive\r\n\r\nhi"));
    // The same cleaning applies on the way back: the site's Keep-Alive and Connection describe its
    // own connection to the proxy, not the client's.
    auto resp = s.recvUntil("\r\n\r\n");
    EXPECT_FALSE(hasHeader(resp, "Keep-Alive"));
    EXPECT_FALSE(hasHeader(resp, "Connection"));
    EXPECT_EQ(s.recvExact(2), "hi");

    // Same destination: the same forwarding connection, no new dial.
    ASSERT_TRUE(s.send(req("GET", url("a.test", "/two?q=1"))));
    EXPECT_EQ(o.recvUntil("\r\n\r\n").rfind("GET /two?q=1 HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
    s.recvUntil("\r\n\r\n");
    EXPECT_EQ(s.recvExact(3), "two");
    // The recorded dials and the listener are both asked, as the first would miss a connection
    // made without a dial on record and the second a dial that went elsewhere.
    EXPECT_EQ(rig.dials().size(), 1u);
    EXPECT_FALSE(origin.pendingWithin(100ms));

    // Another destination: the old one is closed, a new one dialed.
    ASSERT_TRUE(s.send(req("GET", url("b.test"))));
    // A client connection keeps one site connection at a time. Asking for another destination lets
    // the old one go, so going back to a.test would need a new dial.
    EXPECT_TRUE(o.closedByPeer());
    auto o2 = origin.accept();
    ASSERT_TRUE(o2.ok());
    EXPECT_NE(o2.recvUntil("\r\n\r\n").find("Host: b.test:"), std::string::npos);
    EXPECT_EQ(rig.dials().size(), 2u);
}

TEST_F(HttpRig, Http10IsForwardedWithCloseAndEndsTheConnection) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    // The empty argument stands for no extra headers; the version comes after it. The answer below
    // is HTTP/1.1 with a length and would allow reuse, so the close that the client is told comes
    // from its own HTTP/1.0 request.
    ASSERT_TRUE(s.send(req("GET", url("a.test"), "", "HTTP/1.0")));
    auto o = origin.accept();
    auto head = o.recvUntil("\r\n\r\n");
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto resp = s.recvUntil("\r\n\r\n");
    EXPECT_NE(resp.find("Connection: close"), std::string::npos);
    EXPECT_EQ(s.recvAll(), "ok");
}

TEST_F(HttpRig, ResponseFraming) {
    struct Case {
        const char* name;
        std::string method;
        std::string response;
        std::string clientBody;  // body the client must see after the header
        // Stands for two things at once: the site closes its connection after answering, and the
        // client must then be told Connection: close and see its own connection end. If false, the
        // client's connection has to stay open and quiet.
        bool closes;
    };
    // The cases differ in what marks the end of the body: the method, a length, chunks, the status
    // or the close itself. In the first one, 1000 bytes are announced but none may follow an
    // answer to HEAD, so a proxy that waited for them would hang.
    const Case cases[] = {
        {"HEAD with a length and no body", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", false},
        {"chunked", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
         "", false},
        {"ends at close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", true},
        {"HTTP/1.0 answer", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true},
        {"site asks to close", "GET",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok", true},
        {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", false},
        // Answers that have no body whatever their headers say: a chunked end added after
        // the head would be read as the start of the next answer.
        {"HEAD of a chunked answer", "HEAD",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", false},
        {"no content, chunked", "GET",
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "", false},
        {"not modified, chunked", "GET",
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "", false},
    };
    rig.setUpstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req(c.method, url("a.test"))));
        auto o = origin.accept();
        o.recvUntil("\r\n\r\n");
        ASSERT_TRUE(o.send(c.response));
        // An answer with neither a length nor chunks ends only when the connection does, so the
        // site has to close before the client's side is read to its end.
        if (c.closes) {
            o.close();
        }
        auto head = s.recvUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.", 0), 0u);
        EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.closes) << head;
        EXPECT_FALSE(hasHeader(head, "Trailer"));
        // Looked at piece by piece, as the proxy may cut the chunks in another way than the site
        // did. Finding the last chunk with an empty line right behind it also shows that the X-T
        // trailer was taken out, in line with the Trailer header missing from the head.
        if (std::string(c.name) == "chunked") {
            auto body = s.recvUntil("0\r\n\r\n");
            EXPECT_NE(body.find("abc"), std::string::npos);
            EXPECT_NE(body.find("de"), std::string::npos);
        } else if (c.closes) {
            EXPECT_EQ(s.recvAll(), c.clientBody);
        } else {
            // Nothing beyond the framed message: the connection stays usable.
            EXPECT_TRUE(s.silentFor(200ms));
        }
        if (!c.closes) {
            // The site's end is closed only after the check for silence. Closed earlier, it could
            // end the client's connection and hide whether the answer alone left it usable.
            o.close();
        }
    }
}

TEST_F(HttpRig, RequestBodiesAreStreamedWithTheirFraming) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    std::string big(300000, 'b');
    // Head and body go out in one write before the site has even been accepted. All 300000 bytes
    // must come out under the same length the client gave.
    ASSERT_TRUE(s.send(req("POST", url("a.test"), "Content-Length: 300000\r\n") + big));
    auto o = origin.accept();
    auto head = o.recvUntil("\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos);
    EXPECT_EQ(o.recvExact(big.size()), big);
    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    s.recvUntil("\r\n\r\n");

    // Sent on the same two connections as the first request. Had the proxy passed on a byte too
    // many or too few before, this head would not be found where the site expects it.
    ASSERT_TRUE(s.send(req("POST", url("a.test"), "Transfer-Encoding: chunked\r\n") +
                       "4\r\nwxyz\r\n0\r\n\r\n"));
    head = o.recvUntil("\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    auto body = o.recvUntil("0\r\n\r\n");
    EXPECT_NE(body.find("wxyz"), std::string::npos);
}

// A chunked body ends once, however its last chunk comes: a second end would be read by
// the peer as the start of the next message on the kept connection.
TEST_F(HttpRig, ChunkedBodiesEndExactlyOnce) {
    // A chunk's size is written in hex, hence %zx. The chunk made with it fills the relay buffer
    // exactly, so the last chunk has to be dealt with when no data is left to pass on, which is
    // where a second end could slip in.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", localproxy::relayBufferSize);
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"empty", "0\r\n\r\n"},
        {"empty with an extension", "0;ext=1\r\n\r\n"},
        {"last chunk after a full relay buffer", std::string(size) + "\r\n" +
                                                     std::string(localproxy::relayBufferSize, 'f') +
                                                     "\r\n0\r\n\r\n"},
        {"trailer", "2\r\nab\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    rig.setUpstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req("POST", url("a.test"), "Transfer-Encoding: chunked\r\n") + c.body));
        auto o = origin.accept();
        ASSERT_TRUE(o.ok());
        o.recvUntil("\r\n\r\n");
        // The end is looked for in its plain form. The cases with an extension or a trailer do not
        // contain these five bytes themselves, so finding them shows that the proxy writes an end
        // of its own.
        EXPECT_NE(o.recvUntil("0\r\n\r\n"), "");
        EXPECT_TRUE(o.silentFor(100ms)) << "the request's body ended once";
        // The same body now travels the other way, as the site's answer, so each form is checked
        // in both directions.
        ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
        s.recvUntil("\r\n\r\n");
        EXPECT_NE(s.recvUntil("0\r\n\r\n"), "");
        EXPECT_TRUE(s.silentFor(100ms)) << "the answer's body ended once";
    }
}

// Transfer-Encoding told over several lines is one list. Passed on, it is one line, and the
// body is written in the coding that line ends with, both ways.
TEST_F(HttpRig, TransferCodingsOverSeveralLinesAreJoined) {
    const std::string lines = "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n";
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("POST", url("a.test"), lines) + body));
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    auto head = o.recvUntil("\r\n\r\n");
    // The order of the lines is kept in the joined list, as the last coding decides the framing.
    // The next check makes sure that no line with chunked alone is left beside it.
    EXPECT_NE(head.find("\r\nTransfer-Encoding: gzip, chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(lower(head).find("transfer-encoding: chunked"), std::string::npos) << head;
    // The content passes untouched: "hello" is not gzip data at all, and the proxy has no need to
    // know, since it deals with the chunks and not with the coding inside them.
    EXPECT_EQ(o.recvUntil("0\r\n\r\n"), body);
    EXPECT_TRUE(o.silentFor(100ms));

    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\n" + lines + "\r\n" + body));
    head = s.recvUntil("\r\n\r\n");
    EXPECT_NE(head.find("\r\nTransfer-Encoding: gzip, chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(s.recvUntil("0\r\n\r\n"), body);
    EXPECT_TRUE(s.silentFor(100ms));

    // Where the end of an answer cannot be told one way only, it is refused rather than
    // passed on under a head that a browser may read another way.
    auto refused = [&](const std::string& answer) {
        // Each answer gets a client connection of its own, as a refused answer ends the one it
        // came on. The result is returned rather than checked here, so that the caller can name
        // the case.
        auto c = Sock::connectTo(rig.port());
        EXPECT_TRUE(c.send(req("GET", url("a.test"))));
        auto site = origin.accept();
        site.recvUntil("\r\n\r\n");
        EXPECT_TRUE(site.send(answer));
        return c.recvAll() == badAnswer("http_protocol_error");
    };
    EXPECT_TRUE(
        refused("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"))
        << "codings and a length";
    EXPECT_TRUE(
        refused("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc"))
        << "a length and codings";
    // A line that is no list leaves the coding of the whole unknown.
    ASSERT_TRUE(s.send(req("GET", url("a.test"))));
    o.recvUntil("\r\n\r\n");
    // This runs on the connections kept since the first exchange. The two good lines that follow
    // would end in chunked on their own, yet the answer is still refused, because one unreadable
    // line spoils the whole list.
    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: : x=y=\r\n" + lines + "\r\n" + body));
    EXPECT_EQ(s.recvAll(), badAnswer("http_protocol_error"));
}

// A request whose body's end could be read two ways is refused before anything is sent:
// a site that reads it the other way would take the rest for another request.
TEST_F(HttpRig, AmbiguousRequestFramingIsRefused) {
    struct Case {
        const char* name;
        std::string headers;
    };
    // The bytes sent are the same for each case: a chunked body of 14 bytes, then a second
    // request. Read as chunked, the body ends after those 14. Read with a length of 4, it ends
    // after "4", CR, LF and "w"; with a length of 30, it swallows the first 16 bytes of the second
    // request. A proxy and a site that choose differently would disagree on where the next request
    // starts.
    const Case cases[] = {
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n"},
        {"a length and chunked", "Content-Length: 30\r\nTransfer-Encoding: chunked\r\n"},
        {"last coding not chunked", "Transfer-Encoding: gzip\r\n"},
        {"another coding and a length", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n"},
        {"two lengths", "Content-Length: 4\r\nContent-Length: 30\r\n"},
        {"chunked before another coding", "Transfer-Encoding: chunked, gzip\r\n"},
        {"chunked, then another header line",
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
    };
    rig.setUpstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req("POST", url("a.test"), c.headers) +
                           "4\r\nwxyz\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"));
        // The comparison covers all that the client receives until the end, so it also shows that
        // the second request was not answered: there is one 400 and nothing after it.
        EXPECT_EQ(s.recvAll(), localproxy::httpErrText(400, "ambiguous request framing"));
        EXPECT_FALSE(origin.pendingWithin(100ms)) << "nothing reached the site";
    }
    // Codings that end in chunked frame the body as chunked, and go through.
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("POST", url("a.test"), "Transfer-Encoding: gzip, chunked\r\n") +
                       "4\r\nwxyz\r\n0\r\n\r\n"));
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    auto head = o.recvUntil("\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: gzip, chunked"), std::string::npos);
    EXPECT_FALSE(hasHeader(head, "Content-Length"));
    EXPECT_NE(o.recvUntil("0\r\n\r\n").find("wxyz"), std::string::npos);
}

TEST_F(HttpRig, InterimResponsesPassAndAreNotCounted) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("GET", url("a.test"))));
    auto o = origin.accept();
    o.recvUntil("\r\n\r\n");
    // Only this final answer belongs in the byte count. The two interim heads before it must reach
    // the client unchanged but leave the count alone.
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    ASSERT_TRUE(o.send(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + final));
    EXPECT_EQ(s.recvUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(s.recvUntil("\r\n\r\n"), "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    auto head = s.recvUntil("\r\n\r\n");
    EXPECT_EQ(s.recvExact(4), "done");
    // Counted as the write completes, which may be a moment after the client has the bytes.
    auto want = static_cast<std::int64_t>(head.size() + 4);
    EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().BytesDown == want; }))
        << rig.proxy().Stats().BytesDown << " != " << want;
    EXPECT_TRUE(s.silentFor(100ms));
    // Looked at again after a quiet moment: the first check is satisfied as soon as the number is
    // right once, and would miss bytes that are counted later.
    EXPECT_EQ(rig.proxy().Stats().BytesDown, want);
}

TEST_F(HttpRig, BadAnswerFromTheSite) {
    rig.setUpstream();
    struct Case {
        const char* name;
        std::string answer;
        std::string errorType;
    };
    // The error type tells how far the answer got: no byte at all, a head that breaks off in the
    // middle of a header name, or a complete line that is not HTTP.
    const Case cases[] = {
        {"closed", "", "connection_terminated"},
        {"closed within the head", "HTTP/1.1 200 OK\r\nContent-Le", "http_response_incomplete"},
        {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", "http_protocol_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req("GET", url("a.test"))));
        auto o = origin.accept();
        o.recvUntil("\r\n\r\n");
        o.send(c.answer);
        o.close();
        EXPECT_EQ(s.recvAll(), badAnswer(c.errorType));
    }
}

localproxy::Limits exchangeAndIdle(std::chrono::milliseconds exchange,
                                   std::chrono::milliseconds idle) {
    // Starts from the defaults and changes two fields, so the remaining limits stay as they are in
    // normal use.
    localproxy::Limits l;
    l.exchange = exchange;
    l.idle = idle;
    return l;
}

// An exchange and each step of it are cut short soon.
struct ShortExchangeRig : HttpRig {
    ShortExchangeRig() : HttpRig(exchangeAndIdle(300ms, 300ms)) {}
};

// An exchange may take long, but no step of it.
struct ShortIdleRig : HttpRig {
    ShortIdleRig() : HttpRig(exchangeAndIdle(60s, 300ms)) {}
};

TEST_F(ShortExchangeRig, ExchangeAndIdleDeadlines) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("GET", url("a.test"))));
    auto o = origin.accept();
    o.recvUntil("\r\n\r\n");
    // The site never answers: the exchange deadline cuts it off.
    EXPECT_EQ(s.recvAll(), badAnswer("http_response_timeout"));

    // A fresh connection, as the first was ended along with its exchange. This time the answer is
    // complete, so what runs out is the wait for a next request.
    auto s2 = Sock::connectTo(rig.port());
    ASSERT_TRUE(s2.send(req("GET", url("b.test"))));
    auto o2 = origin.accept();
    o2.recvUntil("\r\n\r\n");
    ASSERT_TRUE(o2.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    s2.recvUntil("\r\n\r\n");
    // A silent keep-alive client is let go after the idle limit.
    EXPECT_TRUE(s2.closedByPeer());
}

// A client that stalls in the middle of its request body, or stops reading the answer, may
// not hold its connection and the site's for the whole exchange limit.
TEST_F(ShortIdleRig, AStalledClientIsLetGoAtTheIdleLimit) {
    rig.setUpstream();

    // The body stops after 10 of its 100 bytes.
    auto s = Sock::connectTo(rig.port());
    // The announced length is 100, so the proxy has to wait for 90 more bytes that never come. The
    // site has its head by then, which is why both connections are at stake.
    ASSERT_TRUE(s.send(req("POST", url("a.test"), "Content-Length: 100\r\n") + "0123456789"));
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    o.recvUntil("\r\n\r\n");
    // Ten seconds are far more than the 300 ms idle limit and far less than the 60 s allowed for
    // an exchange. A close within them can therefore only come from the idle limit.
    EXPECT_TRUE(o.closedByPeer(10s)) << "the site's connection was let go";
    EXPECT_TRUE(s.closedByPeer(10s)) << "the client's connection was let go";

    // The answer is far larger than the buffers on the way, and the client reads none of it.
    auto s2 = Sock::connectTo(rig.port());
    ASSERT_TRUE(s2.send(req("GET", url("b.test"))));
    auto o2 = origin.accept();
    ASSERT_TRUE(o2.ok());
    o2.recvUntil("\r\n\r\n");
    // Read here while the site's thread is still running, so it has to be atomic. The plain bool
    // next to it is read only after the join, which puts the thread's write before the read.
    std::atomic<bool> sendEnded{false};
    bool sent = true;
    // The send blocks once the buffers on the way are full, so it needs a thread of its own. Until
    // the join only EXPECT is used: an ASSERT that failed would return with the thread still
    // joinable, and its destructor would then end the whole program.
    std::thread site([&] {
        const std::string body(64 << 20, 'x');
        sent = o2.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
        sendEnded = true;
    });
    EXPECT_TRUE(eventually([&] { return sendEnded.load(); }, 10s))
        << "the site's connection was let go";
    s2.close();  // in any case, so that the site's thread ends
    site.join();
    // A send that ended could also have succeeded. It must have failed, as only that shows that
    // the proxy cut the connection and did not take in all 64 MiB on the client's behalf.
    EXPECT_FALSE(sent);
}

// Whether this process holds a TCP connection to 127.0.0.1:port whose far side has closed
// it (CLOSE_WAIT), as /proc/net/tcp tells.
bool closeWaitTo(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        // State 08 is CLOSE_WAIT. In a row the state comes right after the remote address, while
        // the local address is followed by the remote one, so the match cannot hit the local
        // column by mistake.
        if (line.find(std::string(" ") + remote + " 08 ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The site closes its kept connection after an answer. The next request must not find it
// dead (a 502 for a site never asked): it goes out on a new connection.
TEST_F(HttpRig, AKeptConnectionTheSiteClosedIsNotReused) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("GET", url("a.test", "/one"))));
    auto o = origin.accept();
    ASSERT_TRUE(o.ok());
    o.recvUntil("\r\n\r\n");
    ASSERT_TRUE(o.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"));
    EXPECT_EQ(s.recvUntil("one").substr(0, 15), "HTTP/1.1 200 OK");
    o.close();
    // Waits until the site's close has arrived at the proxy's socket. Without this the next
    // request could go out before the close was there to be noticed, and the test would pass or
    // fail by timing.
    ASSERT_TRUE(eventually([&] { return closeWaitTo(origin.port()); }));

    ASSERT_TRUE(s.send(req("GET", url("a.test", "/two"))));
    auto o2 = origin.accept();
    ASSERT_TRUE(o2.ok()) << "a new connection to the site";
    EXPECT_NE(o2.recvUntil("\r\n\r\n").find("GET /two "), std::string::npos);
    ASSERT_TRUE(o2.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
    auto answer = s.recvUntil("two");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(rig.dials().size(), 2u);
}

// A 1xx answer has no body whatever its headers say; passing one on must not add any
// framing, or the client reads it as the start of the final answer.
TEST_F(HttpRig, InterimAnswerWithBodyHeadersPassesAsAHeadOnly) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("GET", url("a.test"))));
    auto o = origin.accept();
    o.recvUntil("\r\n\r\n");
    const std::string interim = "HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(o.send(interim + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    // The interim head is compared whole. A chunked end added after it would turn up in front of
    // the next head, and the check that this one begins with its status line would fail.
    EXPECT_EQ(s.recvUntil("\r\n\r\n"), interim);
    auto head = s.recvUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(s.recvExact(4), "done");
}

// An upgrade's body goes to the site whole, in the framing the client gave it, before the
// site's answer decides whether a tunnel follows.
TEST_F(HttpRig, UpgradeBodyGoesThroughAsTheClientSentIt) {
    struct Case {
        const char* name;
        const char* framing;
        const char* body;
    };
    const Case cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"length", "Content-Length: 5\r\n", "hello"},
    };
    rig.setUpstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Sock::connectTo(rig.port());
        // Kept as a string because its size is needed below: 15 bytes for the chunked form and 5
        // for the other. Reading exactly that many and then finding silence shows that the body
        // was neither cut nor extended.
        const std::string body = c.body;
        ASSERT_TRUE(s.send(req("POST", url("h2c.test", "/up"),
                               std::string("Connection: Upgrade\r\nUpgrade: h2c\r\n") + c.framing) +
                           body));
        auto o = origin.accept();
        ASSERT_TRUE(o.ok());
        auto head = o.recvUntil("\r\n\r\n");
        EXPECT_NE(head.find(c.framing), std::string::npos) << head;
        EXPECT_EQ(o.recvExact(body.size()), body);
        EXPECT_TRUE(o.silentFor(100ms)) << "nothing added after the body";
        // The site answers only once it has the whole body. A proxy that held the body back until
        // the 101 would leave both sides waiting for each other.
        ASSERT_TRUE(o.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"));
        EXPECT_EQ(s.recvUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
    }
}

TEST_F(HttpRig, UpgradeBecomesATunnel) {
    rig.setUpstream();
    auto s = Sock::connectTo(rig.port());
    ASSERT_TRUE(s.send(req("GET", url("ws.test", "/chat"),
                           "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Proxy-Connection: keep-alive\r\nSec-WebSocket-Version: 13\r\n")));
    auto o = origin.accept();
    auto head = o.recvUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("GET /chat HTTP/1.1\r\n", 0), 0u);
    // For an upgrade, Connection and Upgrade have to go through, although a Connection header is
    // otherwise kept to its own hop. The login and Proxy-Connection are still taken out.
    EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_FALSE(hasHeader(head, "Proxy-Authorization"));
    EXPECT_FALSE(hasHeader(head, "Proxy-Connection"));
    // The answer and the first frame in one packet: nothing read ahead may be lost.
    ASSERT_TRUE(
        o.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\n\r\nframe-from-site"));
    EXPECT_EQ(
        s.recvUntil("\r\n\r\n"),
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(s.recvExact(15), "frame-from-site");
    // After the 101 neither side's bytes are read as HTTP any more: this text is no request, and
    // it still has to arrive as it is.
    ASSERT_TRUE(s.send("frame-from-client"));
    EXPECT_EQ(o.recvExact(17), "frame-from-client");
}

// The parts of a chunked body that the parser holds whole have bounds of their own, on both
// sides: a size line with its extensions 4 KiB, the trailers as much as a head. A message
// within them passes; one past them ends the exchange (a request gets 400; an answer, whose
// head is gone already, is cut short) and nothing else.
TEST_F(HttpRig, ChunkFramingHasBounds) {
    // A trailer section of exactly n bytes, its empty last line included.
    auto trailers = [](std::size_t n) { return "X: " + std::string(n - 7, 't') + "\r\n\r\n"; };
    struct Case {
        const char* name;
        std::string body;
        bool passes;
    };
    // The bounds count the line ends. A size line of "1;", 4092 letters and CRLF is 2 + 4092 + 2 =
    // 4096 bytes, exactly 4 KiB, and one letter more is past it. For the trailers, "X: ", n - 7
    // letters and two CRLFs make 3 + (n - 7) + 4 = n, so 64 * 1024 is the last size that passes.
    const Case cases[] = {
        {"size line at its bound", "1;" + std::string(4092, 'e') + "\r\nx\r\n0\r\n\r\n", true},
        {"trailers at their bound", "1\r\nx\r\n0\r\n" + trailers(64 * 1024), true},
        {"size line past its bound", "1;" + std::string(4093, 'e') + "\r\nx\r\n0\r\n\r\n", false},
        {"extension that never ends", "1;x=" + std::string(1 << 20, 'v'), false},
        {"zeros that never end", std::string(1 << 20, '0'), false},
        {"trailers past their bound", "1\r\nx\r\n0\r\n" + trailers(64 * 1024 + 1), false},
        {"trailers that never end", "0\r\n" + std::string(1 << 20, 't'), false},
    };
    rig.setUpstream();
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string tooLong =
        localproxy::httpErrText(400, "request head, chunk line or trailers too long");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("request: ") + c.name);
        auto s = Sock::connectTo(rig.port());
        // Sent from a thread, since the proxy may stop reading in the middle of a body of up to 1
        // MiB and a send on the test's own thread could then block before the site's side is
        // looked at.
        std::thread client([&] { s.send(req("POST", url("a.test"), chunked) + c.body); });
        auto o = origin.accept();
        ASSERT_TRUE(o.ok());
        o.recvUntil("\r\n\r\n");
        if (c.passes) {
            // The long extension or trailers count towards the bounds but are not passed on. What
            // reaches the site is the one data chunk and a plain end.
            EXPECT_EQ(o.recvUntil("0\r\n\r\n").find("1\r\nx\r\n0\r\n\r\n"), 0u);
            client.join();
            ASSERT_TRUE(o.send("HTTP/1.1 204 No Content\r\n\r\n"));
            EXPECT_EQ(s.recvUntil("\r\n\r\n").rfind("HTTP/1.1 204 ", 0), 0u);
        } else {
            EXPECT_TRUE(o.closedByPeer()) << "the site's connection ends with the exchange";
            // The site has not answered yet, so the client can still be given a proper error. In
            // the loop below the answer's head has already gone out, and closing is all that is
            // left.
            EXPECT_EQ(s.recvAll(), tooLong);
            client.join();
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("answer: ") + c.name);
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(req("GET", url("a.test"))));
        auto o = origin.accept();
        ASSERT_TRUE(o.ok());
        o.recvUntil("\r\n\r\n");
        std::thread site(
            [&] { o.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body); });
        EXPECT_EQ(s.recvUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        if (c.passes) {
            EXPECT_EQ(s.recvUntil("0\r\n\r\n"), "1\r\nx\r\n0\r\n\r\n");
            EXPECT_TRUE(s.silentFor(100ms)) << "the connection stays for the next request";
        } else {
            auto rest = s.recvAll();
            // The missing last chunk is how the client learns that the answer is incomplete. With
            // an end added, it would take the shortened body for the whole.
            EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << "cut short, not ended";
            EXPECT_TRUE(o.closedByPeer());
        }
        // Closed before the join, so that the site's thread cannot stay blocked in its send.
        o.close();
        site.join();
    }
    // A head over its bound is refused the same way.
    auto s = Sock::connectTo(rig.port());
    // 70 KiB in a single header, against the 64 KiB that a head may have. Here too the send could
    // block once the proxy has stopped reading.
    std::thread client([&] {
        s.send(req("GET", url("a.test"), "X-Big: " + std::string(70 * 1024, 'h') + "\r\n"));
    });
    EXPECT_EQ(s.recvAll(), tooLong);
    client.join();
}

// An upgrade is asked of the site; only its 101 turns the connection into a tunnel. Any
// other answer is passed on like every answer, and what the client sends next is read as
// its next request: it reaches the site it names, never the one that refused.
TEST_F(HttpRig, AnUpgradeTheSiteRefusesIsAnAnswerLikeAnyOther) {
    struct Case {
        const char* name;
        std::string answer;
        std::string body;
        bool closes;
    };
    // Kept alive or closing is decided by the site's answer and not by the failed upgrade. The
    // status plays no part either: a 200 that ignores the upgrade leaves no more of a tunnel
    // behind than a 400 does.
    const Case cases[] = {
        {"refused, kept alive", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nno!", "no!",
         false},
        {"ignored, kept alive", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nplan", "plan", false},
        {"interim first, then refused",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "",
         false},
        {"refused, closing",
         "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 2\r\n\r\nup", "up",
         true},
    };
    rig.setUpstream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dialsBefore = rig.dials().size();
        auto s = Sock::connectTo(rig.port());
        ASSERT_TRUE(s.send(
            req("GET", url("ws.test", "/chat"), "Connection: Upgrade\r\nUpgrade: websocket\r\n")));
        auto o = origin.accept();
        ASSERT_TRUE(o.ok());
        auto asked = o.recvUntil("\r\n\r\n");
        EXPECT_NE(asked.find("Upgrade: websocket\r\n"), std::string::npos) << asked;
        EXPECT_FALSE(hasHeader(asked, "Proxy-Authorization"));
        ASSERT_TRUE(o.send(c.answer));
        auto head = s.recvUntil("\r\n\r\n");
        // Only the case with an interim answer comes in here. Its 100 is passed on first, and the
        // head that counts is the one after it.
        if (head.rfind("HTTP/1.1 100 ", 0) == 0) {
            head = s.recvUntil("\r\n\r\n");
        }
        EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), std::string::npos) << head;
        EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.closes) << head;
        EXPECT_EQ(s.recvExact(c.body.size()), c.body);
        // On a closing answer there is no connection left for a next request, so the rest of the
        // checks is for the kept ones.
        if (c.closes) {
            EXPECT_TRUE(s.closedByPeer());
            continue;
        }
        // The next request names another site: it is dialed, and the first hears nothing.
        ASSERT_TRUE(s.send(req("GET", url("next.test", "/after"))));
        auto o2 = origin.accept();
        ASSERT_TRUE(o2.ok()) << "the next request went to a site of its own";
        auto next = o2.recvUntil("\r\n\r\n");
        EXPECT_EQ(next.rfind("GET /after HTTP/1.1\r\n", 0), 0u) << next;
        EXPECT_FALSE(hasHeader(next, "Proxy-Authorization"));
        // Read to its end, the first connection gives nothing: the second request did not go down
        // it, and the proxy closed it on turning to the other site.
        EXPECT_EQ(o.recvAll(), "") << "the first site got nothing more, and was let go";
        // Two dials for a case, one for ws.test and one for next.test. A tunnel left open to the
        // first site would have made only one.
        EXPECT_EQ(rig.dials().size(), dialsBefore + 2);
        ASSERT_TRUE(o2.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(s.recvUntil("\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
    }
}

}  // namespace
}  // namespace vkch::testing
