#include <gtest/gtest.h>

#include "net/socks_wire.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/socks_client.hpp"
#include "util/base64.hpp"

#include "bytes.hpp"
#include "printers.hpp"
#include "run_task.hpp"
#include "script.hpp"

// Every handshake runs against an upstream played from memory (testing::ScriptConn): the
// client's bytes are checked exactly, and each case runs with the upstream's answers whole
// and cut into single bytes.
namespace vkch::upstream {
namespace {

using net::SocksAddr;
using net::tcp;
using net::TcpConn;
using testing::bytes;
using testing::ScriptConn;
using testing::Step;

// How the upstream's answers reach the client: whole, or one byte per read.
constexpr std::size_t whole = SIZE_MAX;
constexpr std::size_t byteByByte = 1;

std::string named(const char* name, std::size_t piece) {
    return std::string(name) + (piece == whole ? ", whole" : ", byte by byte");
}

std::shared_ptr<ScriptConn> upstreamPlaying(asio::io_context& io, std::vector<Step> script,
                                            std::size_t piece) {
    return std::make_shared<ScriptConn>(io.get_executor(), std::move(script), piece);
}

// What the client sent in all: the script's expectations, end to end.
std::string expected(const std::vector<Step>& script) {
    std::string sent;
    for (const auto& step : script) {
        sent += step.expect;
    }
    return sent;
}

const std::string target = bytes({3, 11}) + "example.com" + bytes({0x01, 0xBB});
const std::string request = bytes({5, 1, 0}) + target;
const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const std::string loginUP = bytes({1, 1, 'u', 1, 'p'});

Upstream socks(std::string user = "", std::string pass = "") {
    return Upstream{"socks5", "proxy.example", 1080, std::move(user), std::move(pass)};
}

// An outcome as "code: message"; "pipeline: <what>" for a failure that calls for the
// step-by-step retry.
std::optional<std::string> err(const char* code, std::string msg) {
    return std::string(code) + ": " + msg;
}

std::optional<std::string> text(const std::optional<UpstreamError>& e) {
    return e ? std::optional<std::string>(e->Error()) : std::nullopt;
}

template <class T>
std::optional<std::string> text(const Result<T>& r) {
    return r ? std::nullopt : std::optional<std::string>(r.error().Error());
}

struct Outcome {
    std::optional<std::string> err;
    SocksAddr bound;
    std::string next;  // the bytes readable right after a successful handshake
};

asio::awaitable<Outcome> handshake(std::shared_ptr<ScriptConn> c, Upstream u, bool pipelined,
                                   std::uint8_t cmd, std::string host, std::uint16_t p) {
    Outcome o;
    if (pipelined) {
        auto r = co_await socksPipelined(*c, u, host, p, PipelinePatience{});
        o.err = r.pipelineFailure ? err("pipeline", std::string(*r.pipelineFailure)) : text(r.err);
    } else {
        auto r = co_await socksRequest(*c, u, cmd, host, p);
        o.err = text(r);
        if (r) {
            o.bound = *r;
        }
    }
    if (!o.err) {
        o.next = co_await testing::readN(*c, 6);
    }
    c->close();
    co_return o;
}

struct SocksCase {
    const char* name;
    bool pipelined;
    Upstream u;
    std::vector<Step> script;
    std::optional<std::string> want;
};

// A handshake is checked by the exact bytes the peer reads: a script step only completes
// when the client sent exactly what it expects. Successful scripts end with tunnel bytes,
// which the client must find unread after the handshake.
std::vector<SocksCase> socksCases() {
    const std::string tun = "TUNNEL";
    return {
        {"pipelined without login",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0}) + okReply + tun}},
         std::nullopt},
        {"pipelined with login",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 2, 1, 0}) + okReply + tun}},
         std::nullopt},
        // The shortest and a long bound address, each with tunnel bytes right behind it
        // in the same write: the replies are read in few reads but never past their end.
        {"pipelined with login, empty bound name",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 2, 1, 0, 5, 0, 0, 3, 0, 0, 80}) + tun}},
         std::nullopt},
        {"pipelined without login, IPv6 bound address",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request,
           bytes({5, 0, 5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80}) + tun}},
         std::nullopt},
        {"pipelined with empty password",
         true,
         socks("u", ""),
         {{bytes({5, 1, 2, 1, 1, 'u', 0}) + request, bytes({5, 2, 1, 0}) + okReply + tun}},
         std::nullopt},
        {"step without login",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, okReply + tun}},
         std::nullopt},
        {"step with login",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 2})}, {loginUP, bytes({1, 0})}, {request, okReply + tun}},
         std::nullopt},
        {"step login status first byte ignored",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 2})}, {loginUP, bytes({9, 0})}, {request, okReply + tun}},
         std::nullopt},
        {"step with login, proxy picks no auth",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 0})}, {request, okReply + tun}},
         std::nullopt},
        {"step reply version not checked",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, bytes({0, 0, 0, 3, 1, 'h', 0, 1}) + tun}},
         std::nullopt},
        {"pipelined reply version 0",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 1})}},
         err("pipeline", "bad reply")},
        {"pipelined login, proxy wants none",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 0xFF})}},
         err("auth", "upstream SOCKS5 proxy refused all login methods")},
        {"pipelined no login, proxy wants one",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0xFF})}},
         err("auth", "upstream SOCKS5 proxy requires a username and password")},
        {"step no login, 255",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0xFF})}},
         err("auth", "upstream SOCKS5 proxy requires a username and password")},
        {"step no login, method 2",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 2})}},
         err("auth", "upstream SOCKS5 proxy requires a username and password")},
        {"step login, 255",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 0xFF})}},
         err("auth", "upstream SOCKS5 proxy refused all login methods")},
        {"pipelined method 0 after offering 2",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 0})}},
         err("pipeline", "unexpected method")},
        {"pipelined closed after the bytes",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, "", true}},
         err("pipeline", "no greeting reply")},
        {"pipelined version 4",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({4, 0})}},
         err("protocol", "upstream is not a SOCKS5 proxy")},
        {"step version 4",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({4, 0})}},
         err("protocol", "upstream is not a SOCKS5 proxy")},
        {"step closed before greeting reply",
         false,
         socks(),
         {{bytes({5, 1, 0}), "", true}},
         err("protocol", "upstream is not a SOCKS5 proxy (no greeting reply)")},
        {"step unsupported method",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 1})}},
         err("protocol", "upstream chose an unsupported SOCKS5 method")},
        {"step closed during login",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 2})}, {loginUP, "", true}},
         err("auth", "upstream closed the connection during login")},
        {"step wrong password",
         false,
         socks("u", "p"),
         {{bytes({5, 2, 2, 0}), bytes({5, 2})}, {loginUP, bytes({1, 1})}},
         err("auth", "upstream SOCKS5 proxy rejected the username or password")},
        {"pipelined wrong password",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 2, 1, 1})}},
         err("auth", "upstream SOCKS5 proxy rejected the username or password")},
        {"pipelined no login reply",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 2}), true}},
         err("pipeline", "no login reply")},
        {"pipelined bad login reply",
         true,
         socks("u", "p"),
         {{bytes({5, 1, 2}) + loginUP + request, bytes({5, 2, 5, 0})}},
         err("pipeline", "bad login reply")},
        {"pipelined no reply to the request",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0}), true}},
         err("pipeline", "no reply to the request")},
        {"step closed after the request",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, "", true}},
         err("protocol", "upstream closed the connection after the request")},
        {"step refused",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, bytes({5, 5, 0})}},
         err("target", "upstream: connection refused by target")},
        {"pipelined refused",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 5, 0})}},
         err("target", "upstream: connection refused by target")},
        {"pipelined network unreachable",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 3, 0})}},
         err("target", "upstream: network unreachable")},
        {"step code 9",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, bytes({5, 9, 0})}},
         err("target", "upstream: SOCKS5 error 9")},
        {"pipelined code 255",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 0xFF, 0})}},
         err("target", "upstream: SOCKS5 error 255")},
        {"step address type 2",
         false,
         socks(),
         {{bytes({5, 1, 0}), bytes({5, 0})}, {request, bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 1})}},
         err("protocol", "bad SOCKS5 reply")},
        {"pipelined address type 2",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 0, 0, 2, 1, 2, 3, 4, 0, 1})}},
         err("protocol", "bad SOCKS5 reply")},
        {"pipelined address cut short",
         true,
         socks(),
         {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, 0, 0, 1, 1, 2}), true}},
         err("protocol", "bad SOCKS5 reply")},
    };
}

TEST(SocksClient, Handshakes) {
    for (const auto& c : socksCases()) {
        for (std::size_t piece : {whole, byteByByte}) {
            SCOPED_TRACE(named(c.name, piece));
            asio::io_context io;
            auto conn = upstreamPlaying(io, c.script, piece);
            auto o = testing::runTask(
                io, handshake(conn, c.u, c.pipelined, net::socks::cmdConnect, "example.com", 443));
            EXPECT_EQ(o.err, c.want);
            // The client sent exactly the scripted bytes, and nothing else.
            EXPECT_EQ(conn->written, expected(c.script));
            if (!c.want) {
                EXPECT_EQ(o.next, "TUNNEL");
            }
        }
    }
}

TEST(SocksClient, StepByStepReturnsTheBoundAddress) {
    asio::io_context io;
    const std::string udp = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    auto conn = upstreamPlaying(
        io,
        {{bytes({5, 1, 0}), bytes({5, 0})},
         {udp, bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1F, 0x90}) + "TUNNEL"}},
        whole);
    auto o = testing::runTask(
        io, handshake(conn, socks(), false, net::socks::cmdUdpAssociate, "0.0.0.0", 0));
    EXPECT_EQ(o.err, std::nullopt);
    EXPECT_EQ(o.bound, (SocksAddr{"::1", 8080}));
    EXPECT_EQ(conn->written, bytes({5, 1, 0}) + udp);
}

// The bound address of a success reply is read from the stream exactly, whichever handshake
// reads it and however the upstream cuts it into writes: the tunnel's bytes behind it stay
// unread. An unknown address type, or a stream that ends inside the address, fails.
TEST(SocksClient, BoundAddressIsReadExactly) {
    // IPv6 addresses with their type byte.
    const std::string loop6 = bytes({4}) + std::string(15, '\0') + bytes({1});
    const std::string v6 = bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const std::string mapped =
        bytes({4}) + std::string(10, '\0') + bytes({0xFF, 0xFF, 127, 0, 0, 1});
    const std::optional<std::string> ok;
    const auto bad = err("protocol", "bad SOCKS5 reply");
    struct Case {
        const char* name;
        std::string addr;  // the bound address as the upstream sends it
        bool closeAfter;   // the upstream closes right after it, sending no tunnel bytes
        std::optional<std::string> want;
        SocksAddr bound;
    };
    const Case cases[] = {
        {"ipv4", bytes({1, 10, 1, 2, 3, 0x04, 0x38}), false, ok, {"10.1.2.3", 1080}},
        {"ipv6 loopback", loop6 + bytes({0, 80}), false, ok, {"::1", 80}},
        {"ipv6 compressed form", v6 + bytes({1, 0xBB}), false, ok, {"2001:db8::1", 443}},
        {"v4-mapped as dotted", mapped + bytes({0, 80}), false, ok, {"127.0.0.1", 80}},
        {"name", bytes({3, 3}) + "a.B" + bytes({0, 80}), false, ok, {"a.B", 80}},
        {"empty name", bytes({3, 0, 0, 0x50}), false, ok, {"", 80}},
        {"port ffff", bytes({1, 1, 2, 3, 4, 0xFF, 0xFF}), false, ok, {"1.2.3.4", 65535}},
        {"type 2", bytes({2, 1, 2, 3, 4, 0, 1}), false, bad, {}},
        {"type 5", bytes({5}), false, bad, {}},
        {"type 0", bytes({0, 0, 0}), false, bad, {}},
        {"ends before the second port byte", bytes({1, 1, 2, 3, 4, 0}), true, bad, {}},
        {"ends inside a name", bytes({3, 10, 'a'}), true, bad, {}},
        {"ends after the type", bytes({4}), true, bad, {}},
    };
    for (const auto& c : cases) {
        for (bool pipelined : {false, true}) {
            for (std::size_t piece : {whole, byteByByte}) {
                SCOPED_TRACE(named(c.name, piece) + (pipelined ? ", pipelined" : ", step by step"));
                const std::string reply =
                    bytes({5, 0, 0}) + c.addr + (c.closeAfter ? "" : "TUNNEL");
                std::vector<Step> script;
                if (pipelined) {
                    script = {{bytes({5, 1, 0}) + request, bytes({5, 0}) + reply, c.closeAfter}};
                } else {
                    script = {{bytes({5, 1, 0}), bytes({5, 0})}, {request, reply, c.closeAfter}};
                }
                asio::io_context io;
                auto conn = upstreamPlaying(io, script, piece);
                auto o = testing::runTask(
                    io, handshake(conn, socks(), pipelined, 1, "example.com", 443));
                EXPECT_EQ(o.err, c.want);
                if (!c.want) {
                    EXPECT_EQ(o.next, "TUNNEL");
                    if (!pipelined) {
                        EXPECT_EQ(o.bound, c.bound);
                    }
                }
            }
        }
    }
}

asio::awaitable<UpstreamError> failureOf(std::shared_ptr<ScriptConn> c, bool pipelined) {
    UpstreamError e;
    if (pipelined) {
        auto r = co_await socksPipelined(*c, socks(), "example.com", 443, PipelinePatience{});
        e = r.err.value_or(UpstreamError{});
    } else {
        auto r = co_await socksRequest(*c, socks(), net::socks::cmdConnect, "example.com", 443);
        e = r ? UpstreamError{} : r.error();
    }
    c->close();
    co_return e;
}

// The local SOCKS5 server answers its own client with the upstream's reply code, so a
// target failure must carry it, whichever handshake met it.
TEST(SocksClient, TargetFailuresCarryTheReplyCode) {
    for (bool pipelined : {true, false}) {
        for (int code : {1, 3, 5, 9}) {
            const auto rep = static_cast<std::uint8_t>(code);
            SCOPED_TRACE(std::to_string(pipelined) + " code " + std::to_string(rep));
            asio::io_context io;
            std::vector<Step> script;
            if (pipelined) {
                script = {{bytes({5, 1, 0}) + request, bytes({5, 0, 5, rep, 0})}};
            } else {
                script = {{bytes({5, 1, 0}), bytes({5, 0})}, {request, bytes({5, rep, 0})}};
            }
            auto got =
                testing::runTask(io, failureOf(upstreamPlaying(io, script, whole), pipelined));
            EXPECT_EQ(got, socksTargetError(rep));
            EXPECT_EQ(got.Code, ErrorCode::target);
            EXPECT_EQ(got.SocksReply, rep);
        }
    }
}

TEST(SocksClient, FailedWriteIsUnreachable) {
    for (bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined);
        asio::io_context io;
        auto conn = upstreamPlaying(io, {}, whole);
        conn->close();
        auto o = testing::runTask(
            io, handshake(conn, socks(), pipelined, net::socks::cmdConnect, "example.com", 443));
        EXPECT_EQ(o.err, err("unreachable", "upstream closed the connection"));
    }
}

TEST(SocksClient, ReplyTexts) {
    const std::pair<int, const char*> cases[] = {
        {1, "upstream: general failure"},
        {2, "upstream: connection not allowed"},
        {3, "upstream: network unreachable"},
        {4, "upstream: host unreachable"},
        {5, "upstream: connection refused by target"},
        {6, "upstream: TTL expired"},
        {7, "upstream: command not supported"},
        {8, "upstream: address type not supported"},
        {0, "upstream: SOCKS5 error 0"},
        {9, "upstream: SOCKS5 error 9"},
        {255, "upstream: SOCKS5 error 255"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(socksReplyText(static_cast<std::uint8_t>(code)), text);
    }
}

// ---- HTTP CONNECT ----

Upstream http(std::string user = "", std::string pass = "") {
    return Upstream{"http", "proxy.example", 3128, std::move(user), std::move(pass)};
}

TEST(ConnectClient, RequestBytes) {
    const std::string ua = "User-Agent: VarnockConnectHelper/1.0.1\r\n";
    struct Case {
        const char* name;
        Upstream u;
        std::string host;
        std::string want;
    };
    const Case cases[] = {
        {"no login", http(), "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n" + ua + "\r\n"},
        {"ipv6 target", http(), "2001:db8::1",
         "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n" + ua + "\r\n"},
        {"login", http("user", "pa:ss"), "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: "
         "Basic " +
             util::base64Encode("user:pa:ss") + "\r\n" + ua + "\r\n"},
        {"login with empty password", http("user", ""), "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic "
         "dXNlcjo=\r\n" +
             ua + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectRequest(c.u, c.host, 443), c.want);
    }
}

struct ConnectOutcome {
    std::optional<std::string> err;
    bool sameConn = false;
    std::string next;
};

asio::awaitable<ConnectOutcome> connectThrough(std::shared_ptr<ScriptConn> c, Upstream u,
                                               std::size_t readAfter) {
    auto r = co_await httpConnect(c, u, "example.com", 443);
    ConnectOutcome o;
    o.err = text(r);
    if (r) {
        o.sameConn = *r == c;
        o.next = co_await testing::readN(**r, readAfter);
    }
    c->close();
    co_return o;
}

TEST(ConnectClient, Replies) {
    struct Case {
        const char* name;
        Upstream u;
        std::string reply;
        bool closeAfter;
        std::optional<std::string> want;
    };
    const auto ok = std::optional<std::string>();
    const auto auth = err("auth", "upstream HTTP proxy rejected the username or password");
    const auto bad = err("protocol", "upstream is not an HTTP proxy (bad CONNECT reply)");
    const auto answered = [](int status) {
        // Built by appending: GCC 12 at -O3 warns falsely (-Warray-bounds) on a literal plus
        // a temporary string.
        std::string text = "upstream HTTP proxy answered ";
        text += std::to_string(status);
        return err("target", text);
    };
    const auto padded = [](std::size_t n) {
        return "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(n, 'x') + "\r\n\r\n";
    };
    const Case cases[] = {
        {"200 with tunnel bytes", http(), "HTTP/1.1 200 Connection established\r\n\r\nhello", false,
         ok},
        {"200 alone", http(), "HTTP/1.1 200 OK\r\n\r\n", false, ok},
        {"200 with content-length is still a tunnel", http(),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, ok},
        {"201", http(), "HTTP/1.1 201 Created\r\n\r\n", false, ok},
        {"204", http(), "HTTP/1.0 204 No Content\r\n\r\n", false, ok},
        {"407 with login", http("u", "p"), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         false, auth},
        {"407 without login", http(), "HTTP/1.1 407 Nope\r\nContent-Length: 3\r\n\r\nabc", false,
         auth},
        {"403", http(), "HTTP/1.1 403 Forbidden\r\n\r\n", false, answered(403)},
        {"502", http(), "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, answered(502)},
        {"503", http(), "HTTP/1.1 503 x\r\n\r\n", false, answered(503)},
        {"socks greeting byte", http(), bytes({5, 0}), true, bad},
        {"garbage line", http(), "SSH-2.0-OpenSSH\r\n\r\n", false, bad},
        {"closed without reply", http(), "", true, bad},
        {"closed inside the header", http(), "HTTP/1.1 200 OK\r\nX: y", true, bad},
        {"header of 5000 bytes", http(), padded(5000), false, ok},
        {"header of 60000 bytes", http(), padded(60000), false, ok},
        {"header over 64 KiB", http(), padded(70000), false, bad},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {whole, byteByByte}) {
            SCOPED_TRACE(named(c.name, piece));
            std::vector<Step> script{
                {connectRequest(c.u, "example.com", 443), c.reply, c.closeAfter}};
            if (!c.want && c.reply.find("hello") == std::string::npos) {
                script.push_back({"", "hello"});  // tunnel bytes after the reply, on their own
            }
            asio::io_context io;
            auto o =
                testing::runTask(io, connectThrough(upstreamPlaying(io, script, piece), c.u, 5));
            EXPECT_EQ(o.err, c.want);
            if (!c.want) {
                EXPECT_EQ(o.next, "hello");
            }
        }
    }
}

// Bytes that share a read with the reply header must come first, before later data.
TEST(ConnectClient, BytesAfterTheHeaderAreKeptInOrder) {
    asio::io_context io;
    auto conn = upstreamPlaying(
        io,
        {{connectRequest(http(), "example.com", 443), "HTTP/1.1 200 OK\r\n\r\nfirst-"},
         {"", "second"}},
        whole);
    auto o = testing::runTask(io, connectThrough(conn, http(), 12));
    EXPECT_EQ(o.err, std::nullopt);
    EXPECT_FALSE(o.sameConn);
    EXPECT_EQ(o.next, "first-second");
}

asio::awaitable<ConnectOutcome> connectTo(std::shared_ptr<ScriptConn> c, std::string host) {
    auto r = co_await httpConnect(c, http("u", "p"), host, 443);
    co_return ConnectOutcome{text(r), false, ""};
}

// The target host comes from local clients; it must not be able to add lines to the request.
TEST(ConnectClient, TargetsThatWouldRewriteTheRequestAreRefused) {
    for (std::string host :
         {std::string("a.example\r\nX-Injected: 1"), std::string("a b"), std::string("a\nb"),
          std::string("a\0b", 3), std::string("a\tb"), std::string("a\x7f")}) {
        SCOPED_TRACE(host);
        asio::io_context io;
        auto conn = upstreamPlaying(io, {}, whole);
        auto o = testing::runTask(io, connectTo(conn, host));
        EXPECT_EQ(o.err, err("target", "invalid target host"));
        EXPECT_EQ(conn->written, "");
    }
}

TEST(ConnectClient, FailedWriteIsUnreachable) {
    asio::io_context io;
    auto o = testing::runTask(io, [](asio::io_context&) -> asio::awaitable<ConnectOutcome> {
        auto ex = co_await asio::this_coro::executor;
        ConnPtr c = std::make_shared<TcpConn>(tcp::socket(ex));
        auto r = co_await httpConnect(c, http(), "example.com", 443);
        co_return ConnectOutcome{text(r), false, ""};
    }(io));
    EXPECT_EQ(o.err, err("unreachable", "upstream closed the connection"));
}

}  // namespace
}  // namespace vkch::upstream
