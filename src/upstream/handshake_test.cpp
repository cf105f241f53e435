#include <gtest/gtest.h>
#include "util/version.hpp"
#include "versioned.hpp"

#include "net/socks_wire.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/handshake.hpp"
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
using Exchange = testing::Step;

// How the upstream's answers reach the client: whole, or one byte per read.
constexpr std::size_t whole = SIZE_MAX;
constexpr std::size_t byteByByte = 1;

std::string named(const std::string& name, std::size_t piece) {
    return name + (piece == whole ? ", whole" : ", byte by byte");
}

std::shared_ptr<ScriptConn> upstreamPlaying(asio::io_context& io, std::vector<Exchange> script,
                                            std::size_t piece) {
    return std::make_shared<ScriptConn>(io.get_executor(), std::move(script), piece);
}

// What the client sent in all: the script's expectations, end to end.
std::string expected(const std::vector<Exchange>& script) {
    std::string sent;
    for (const auto& e : script) {
        sent += e.expect;
    }
    return sent;
}

const std::string target = bytes({3, 11}) + "example.com" + bytes({0x01, 0xBB});
const std::string request = bytes({5, 1, 0}) + target;
const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const std::string loginUP = bytes({1, 1, 'u', 1, 'p'});
const std::string tunnel = "TUNNEL";

Upstream socks(std::string user = "", std::string pass = "") {
    return Upstream{"socks5", "proxy.example", 1080, std::move(user), std::move(pass)};
}

// An outcome as "code: message"; "pipeline: <fault>" for a failure that calls for the
// step-by-step retry.
std::optional<std::string> err(const char* code, std::string msg) {
    return std::string(code) + ": " + msg;
}

const char* faultName(PipelineFault f) {
    switch (f) {
        case PipelineFault::none:
            return "none";
        case PipelineFault::noGreetingReply:
            return "no greeting reply";
        case PipelineFault::unexpectedMethod:
            return "unexpected method";
        case PipelineFault::noLoginReply:
            return "no login reply";
        case PipelineFault::badLoginReply:
            return "bad login reply";
        case PipelineFault::noReplyToRequest:
            return "no reply to the request";
        case PipelineFault::badReply:
            return "bad reply";
    }
    return "?";
}

// The three ways a SOCKS5 handshake runs: from a new connection one step at a time, or
// pipelined; and on a spare that was greeted ahead, where only the request is left.
enum class Mode { stepByStep, pipelined, spare };

const char* modeName(Mode m) {
    switch (m) {
        case Mode::stepByStep:
            return "one at a time";
        case Mode::pipelined:
            return "pipelined";
        case Mode::spare:
            return "from a spare";
    }
    return "?";
}

// What the upstream does at one step: sends reply (nothing: it never gets that far), then
// closes when asked.
struct Answer {
    std::optional<std::string> reply;
    bool close = false;
};

Answer says(std::string r) { return {std::move(r), false}; }
Answer saysAndCloses(std::string r) { return {std::move(r), true}; }
const Answer never{};

// A SOCKS5 case, once as steps: what the upstream answers to the greeting, the login and the
// request. One at a time, the client sends a step's message only once the answer before it
// came (a login only when the case has an answer for it); pipelined, all three at once and
// the answers together; from a spare, only the request.
struct Shape {
    Upstream u;
    Answer greet;
    Answer login;
    Answer ask;
};

std::vector<Exchange> scriptFor(const Shape& s, Mode m, const std::string& req = request) {
    const bool login = !s.u.Username.empty();
    const std::string loginMsg = net::socks::encodeLogin(s.u.Username, s.u.Password);
    std::vector<Exchange> script;
    switch (m) {
        case Mode::stepByStep: {
            script.push_back({login ? bytes({5, 2, 2, 0}) : bytes({5, 1, 0}),
                              s.greet.reply.value_or(""), s.greet.close});
            if (s.greet.close) {
                break;
            }
            if (s.login.reply) {
                script.push_back({loginMsg, *s.login.reply, s.login.close});
                if (s.login.close) {
                    break;
                }
            }
            if (s.ask.reply) {
                script.push_back({req, *s.ask.reply, s.ask.close});
            }
            break;
        }
        case Mode::pipelined: {
            std::string replies;
            bool closes = false;
            for (const auto* a : {&s.greet, &s.login, &s.ask}) {
                replies += a->reply.value_or("");
                if (a->close) {
                    closes = true;
                    break;
                }
            }
            script.push_back(
                {(login ? bytes({5, 1, 2}) + loginMsg : bytes({5, 1, 0})) + req, replies, closes});
            break;
        }
        case Mode::spare:
            script.push_back({req, s.ask.reply.value_or(""), s.ask.close});
            break;
    }
    return script;
}

struct Outcome {
    std::optional<std::string> err;
    SocksAddr bound;
    std::string next;  // the bytes readable right after a successful handshake
    bool endedBeforeAnyReply = false;
};

asio::awaitable<Outcome> run(std::shared_ptr<ScriptConn> c, Upstream u, Mode m,
                             std::uint8_t cmd = net::socks::cmdConnect,
                             std::string host = "example.com", std::uint16_t port = 443) {
    const Stage from = m == Mode::spare ? Stage::greeted : Stage::connected;
    auto steps = stepsFor(u, from, Stage::open, Ask{cmd, host, port}, m == Mode::pipelined);
    Outcome o;
    if (!steps) {
        o.err = steps.error().Error();
        co_return o;
    }
    auto s = co_await shakeHands(c, *steps, m == Mode::pipelined);
    o.endedBeforeAnyReply = s.endedBeforeAnyReply;
    if (s.fault != PipelineFault::none) {
        o.err = err("pipeline", faultName(s.fault));
    } else if (!s.result) {
        o.err = s.result.error().Error();
    } else {
        o.bound = s.result->bound;
        o.next = co_await testing::readN(*s.result->conn, tunnel.size());
    }
    c->close();
    co_return o;
}

// What each mode must come to: nothing for success, else the failure; n/a where the mode
// never meets the case (a spare is greeted and logged in already).
struct Want {
    bool applies = true;
    std::optional<std::string> err{};
};
const Want ok{};
const Want na{false};
Want fails(std::optional<std::string> e) { return {true, std::move(e)}; }

struct SocksCase {
    const char* name;
    Shape shape;
    Want step;
    Want pipelined;
    Want spare;
};

// A handshake is checked by the exact bytes the peer reads: a script step only completes
// when the client sent exactly what it expects. Successful scripts end with tunnel bytes,
// which the client must find unread after the handshake.
std::vector<SocksCase> socksCases() {
    const auto needsLogin = err("auth", "upstream SOCKS5 proxy requires a username and password");
    const auto refusedLogins = err("auth", "upstream SOCKS5 proxy refused all login methods");
    const auto badLogin = err("auth", "upstream SOCKS5 proxy rejected the username or password");
    const auto notSocks = err("protocol", "upstream is not a SOCKS5 proxy");
    const auto badReply = err("protocol", "bad SOCKS5 reply");
    const auto refused = err("target", "upstream: connection refused by target");
    const auto closedAfterRequest =
        err("protocol", "upstream closed the connection after the request");
    return {
        {"no login", {socks(), says(bytes({5, 0})), never, says(okReply + tunnel)}, ok, ok, ok},
        {"login",
         {socks("u", "p"), says(bytes({5, 2})), says(bytes({1, 0})), says(okReply + tunnel)},
         ok,
         ok,
         ok},
        // The shortest and a long bound address, each with tunnel bytes right behind it in the
        // same write: the replies are read in few reads but never past their end.
        {"login, empty bound name",
         {socks("u", "p"), says(bytes({5, 2})), says(bytes({1, 0})),
          says(bytes({5, 0, 0, 3, 0, 0, 80}) + tunnel)},
         ok,
         ok,
         ok},
        {"no login, IPv6 bound address",
         {socks(), says(bytes({5, 0})), never,
          says(bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80}) + tunnel)},
         ok,
         ok,
         ok},
        {"login with an empty password",
         {socks("u", ""), says(bytes({5, 2})), says(bytes({1, 0})), says(okReply + tunnel)},
         ok,
         ok,
         ok},
        // One at a time the versions of the login status and of the reply are taken as they
        // come; pipelined, a wrong one shows an upstream that misread the pipelined bytes.
        {"login status version 9",
         {socks("u", "p"), says(bytes({5, 2})), says(bytes({9, 0})), says(okReply + tunnel)},
         ok,
         fails(err("pipeline", "bad login reply")),
         ok},
        {"reply version 0",
         {socks(), says(bytes({5, 0})), never, says(bytes({0, 0, 0, 3, 1, 'h', 0, 1}) + tunnel)},
         ok,
         fails(err("pipeline", "bad reply")),
         ok},
        {"login offered, the upstream asks for none",
         {socks("u", "p"), says(bytes({5, 0})), never, says(okReply + tunnel)},
         ok,
         fails(err("pipeline", "unexpected method")),
         ok},
        {"login offered, every method refused",
         {socks("u", "p"), says(bytes({5, 0xFF})), never, never},
         fails(refusedLogins),
         fails(refusedLogins),
         na},
        {"no login, every method refused",
         {socks(), says(bytes({5, 0xFF})), never, never},
         fails(needsLogin),
         fails(needsLogin),
         na},
        {"no login, the upstream wants one",
         {socks(), says(bytes({5, 2})), never, never},
         fails(needsLogin),
         fails(err("pipeline", "unexpected method")),
         na},
        {"an unsupported method",
         {socks(), says(bytes({5, 1})), never, never},
         fails(err("protocol", "upstream chose an unsupported SOCKS5 method")),
         fails(err("pipeline", "unexpected method")),
         na},
        {"version 4",
         {socks(), says(bytes({4, 0})), never, never},
         fails(notSocks),
         fails(notSocks),
         na},
        {"closed before the greeting reply",
         {socks(), saysAndCloses(""), never, never},
         fails(err("protocol", "upstream is not a SOCKS5 proxy (no greeting reply)")),
         fails(err("pipeline", "no greeting reply")),
         na},
        {"closed during login",
         {socks("u", "p"), says(bytes({5, 2})), saysAndCloses(""), never},
         fails(err("auth", "upstream closed the connection during login")),
         fails(err("pipeline", "no login reply")),
         na},
        {"wrong password",
         {socks("u", "p"), says(bytes({5, 2})), says(bytes({1, 1})), never},
         fails(badLogin),
         fails(badLogin),
         na},
        {"closed after the request",
         {socks(), says(bytes({5, 0})), never, saysAndCloses("")},
         fails(closedAfterRequest),
         fails(err("pipeline", "no reply to the request")),
         fails(closedAfterRequest)},
        {"refused by the target",
         {socks(), says(bytes({5, 0})), never, says(bytes({5, 5, 0}))},
         fails(refused),
         fails(refused),
         fails(refused)},
        {"network unreachable",
         {socks(), says(bytes({5, 0})), never, says(bytes({5, 3, 0}))},
         fails(err("target", "upstream: network unreachable")),
         fails(err("target", "upstream: network unreachable")),
         fails(err("target", "upstream: network unreachable"))},
        {"code 9",
         {socks(), says(bytes({5, 0})), never, says(bytes({5, 9, 0}))},
         fails(err("target", "upstream: SOCKS5 error 9")),
         fails(err("target", "upstream: SOCKS5 error 9")),
         fails(err("target", "upstream: SOCKS5 error 9"))},
        {"code 255",
         {socks(), says(bytes({5, 0})), never, says(bytes({5, 0xFF, 0}))},
         fails(err("target", "upstream: SOCKS5 error 255")),
         fails(err("target", "upstream: SOCKS5 error 255")),
         fails(err("target", "upstream: SOCKS5 error 255"))},
        {"address type 2",
         {socks(), says(bytes({5, 0})), never, says(bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 1}))},
         fails(badReply),
         fails(badReply),
         fails(badReply)},
        {"address cut short",
         {socks(), says(bytes({5, 0})), never, saysAndCloses(bytes({5, 0, 0, 1, 1, 2}))},
         fails(badReply),
         fails(badReply),
         fails(badReply)},
    };
}

TEST(SocksHandshake, EachCaseInEachMode) {
    for (const auto& c : socksCases()) {
        for (Mode m : {Mode::stepByStep, Mode::pipelined, Mode::spare}) {
            const Want& want = m == Mode::stepByStep  ? c.step
                               : m == Mode::pipelined ? c.pipelined
                                                      : c.spare;
            if (!want.applies) {
                continue;
            }
            for (std::size_t piece : {whole, byteByByte}) {
                SCOPED_TRACE(named(std::string(c.name) + ", " + modeName(m), piece));
                const auto script = scriptFor(c.shape, m);
                asio::io_context io;
                auto conn = upstreamPlaying(io, script, piece);
                auto o = testing::runTask(io, run(conn, c.shape.u, m));
                EXPECT_EQ(o.err, want.err);
                // The client sent exactly the scripted bytes, and nothing else.
                EXPECT_EQ(conn->written, expected(script));
                if (!want.err) {
                    EXPECT_EQ(o.next, tunnel);
                }
            }
        }
    }
}

// A connection that ends before any reply comes says so in every mode, so that a spare the
// far side dropped as it was taken is dialled anew; one that ends after a reply does not.
TEST(SocksHandshake, AConnectionThatEndsBeforeAnyReplySaysSo) {
    struct Case {
        const char* name;
        Mode mode;
        Shape shape;
        bool ended;
    };
    const Case cases[] = {
        {"pipelined, nothing", Mode::pipelined, {socks(), saysAndCloses(""), never, never}, true},
        {"pipelined, after the method",
         Mode::pipelined,
         {socks(), says(bytes({5, 0})), never, saysAndCloses("")},
         false},
        {"one at a time, nothing",
         Mode::stepByStep,
         {socks(), saysAndCloses(""), never, never},
         true},
        {"one at a time, after the greeting",
         Mode::stepByStep,
         {socks(), says(bytes({5, 0})), never, saysAndCloses("")},
         false},
        {"a spare, nothing", Mode::spare, {socks(), never, never, saysAndCloses("")}, true},
        {"a spare, half a reply",
         Mode::spare,
         {socks(), never, never, saysAndCloses(bytes({5}))},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto conn = upstreamPlaying(io, scriptFor(c.shape, c.mode), whole);
        auto o = testing::runTask(io, run(conn, c.shape.u, c.mode));
        EXPECT_TRUE(o.err.has_value());
        EXPECT_EQ(o.endedBeforeAnyReply, c.ended);
    }
}

TEST(SocksHandshake, OneAtATimeReturnsTheBoundAddressOfAUdpAssociation) {
    asio::io_context io;
    const std::string udp = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    auto conn = upstreamPlaying(
        io,
        {{bytes({5, 1, 0}), bytes({5, 0})},
         {udp, bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1F, 0x90}) + tunnel}},
        whole);
    auto o = testing::runTask(
        io, run(conn, socks(), Mode::stepByStep, net::socks::cmdUdpAssociate, "0.0.0.0", 0));
    EXPECT_EQ(o.err, std::nullopt);
    EXPECT_EQ(o.bound, (SocksAddr{"::1", 8080}));
    EXPECT_EQ(conn->written, bytes({5, 1, 0}) + udp);
}

// A spare is warmed up to "greeted": greeting and login, step by step, and nothing read past
// the login's answer.
TEST(SocksHandshake, GreetingAheadStopsBeforeTheRequest) {
    for (bool login : {false, true}) {
        SCOPED_TRACE(login);
        asio::io_context io;
        const Upstream u = login ? socks("u", "p") : socks();
        auto conn = upstreamPlaying(
            io,
            login ? std::vector<Exchange>{{bytes({5, 2, 2, 0}), bytes({5, 2})},
                                          {loginUP, bytes({1, 0}) + "later"}}
                  : std::vector<Exchange>{{bytes({5, 1, 0}), bytes({5, 0}) + "later"}},
            whole);
        auto o = testing::runTask(io, [&]() -> asio::awaitable<std::string> {
            auto steps = stepsFor(u, Stage::connected, Stage::greeted, Ask{}, false);
            auto s = co_await shakeHands(conn, *steps, false);
            if (!s.result) {
                co_return s.result.error().Error();
            }
            co_return co_await testing::readN(*s.result->conn, 5);
        }());
        EXPECT_EQ(o, "later");
    }
}

// The bound address of a success reply is read from the stream exactly, in every mode and
// however the upstream cuts it into writes: the tunnel's bytes behind it stay unread. An
// unknown address type, or a stream that ends inside the address, fails.
TEST(SocksHandshake, BoundAddressIsReadExactly) {
    // IPv6 addresses with their type byte.
    const std::string loop6 = bytes({4}) + std::string(15, '\0') + bytes({1});
    const std::string v6 = bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const std::string mapped =
        bytes({4}) + std::string(10, '\0') + bytes({0xFF, 0xFF, 127, 0, 0, 1});
    const std::optional<std::string> good;
    const auto bad = err("protocol", "bad SOCKS5 reply");
    struct Case {
        const char* name;
        std::string addr;  // the bound address as the upstream sends it
        bool closeAfter;   // the upstream closes right after it, sending no tunnel bytes
        std::optional<std::string> want;
        SocksAddr bound;
    };
    const Case cases[] = {
        {"ipv4", bytes({1, 10, 1, 2, 3, 0x04, 0x38}), false, good, {"10.1.2.3", 1080}},
        {"ipv6 loopback", loop6 + bytes({0, 80}), false, good, {"::1", 80}},
        {"ipv6 compressed form", v6 + bytes({1, 0xBB}), false, good, {"2001:db8::1", 443}},
        {"v4-mapped as dotted", mapped + bytes({0, 80}), false, good, {"127.0.0.1", 80}},
        {"name", bytes({3, 3}) + "a.B" + bytes({0, 80}), false, good, {"a.B", 80}},
        {"empty name", bytes({3, 0, 0, 0x50}), false, good, {"", 80}},
        {"port ffff", bytes({1, 1, 2, 3, 4, 0xFF, 0xFF}), false, good, {"1.2.3.4", 65535}},
        {"type 2", bytes({2, 1, 2, 3, 4, 0, 1}), false, bad, {}},
        {"type 5", bytes({5}), false, bad, {}},
        {"type 0", bytes({0, 0, 0}), false, bad, {}},
        {"ends before the second port byte", bytes({1, 1, 2, 3, 4, 0}), true, bad, {}},
        {"ends inside a name", bytes({3, 10, 'a'}), true, bad, {}},
        {"ends after the type", bytes({4}), true, bad, {}},
    };
    for (const auto& c : cases) {
        for (Mode m : {Mode::stepByStep, Mode::pipelined, Mode::spare}) {
            for (std::size_t piece : {whole, byteByByte}) {
                SCOPED_TRACE(named(std::string(c.name) + ", " + modeName(m), piece));
                const std::string reply = bytes({5, 0, 0}) + c.addr + (c.closeAfter ? "" : tunnel);
                const Shape shape{socks(), says(bytes({5, 0})), never, Answer{reply, c.closeAfter}};
                asio::io_context io;
                auto conn = upstreamPlaying(io, scriptFor(shape, m), piece);
                auto o = testing::runTask(io, run(conn, socks(), m));
                EXPECT_EQ(o.err, c.want);
                if (!c.want) {
                    EXPECT_EQ(o.next, tunnel);
                    EXPECT_EQ(o.bound, c.bound);
                }
            }
        }
    }
}

// The local SOCKS5 server answers its own client with the upstream's reply code, so a
// target failure must carry it, in every mode.
TEST(SocksHandshake, TargetFailuresCarryTheReplyCode) {
    for (Mode m : {Mode::stepByStep, Mode::pipelined, Mode::spare}) {
        for (int code : {1, 3, 5, 9}) {
            const auto rep = static_cast<std::uint8_t>(code);
            SCOPED_TRACE(std::string(modeName(m)) + " code " + std::to_string(rep));
            const Shape shape{socks(), says(bytes({5, 0})), never, says(bytes({5, rep, 0}))};
            asio::io_context io;
            auto conn = upstreamPlaying(io, scriptFor(shape, m), whole);
            auto got = testing::runTask(io, [&]() -> asio::awaitable<UpstreamError> {
                auto steps =
                    stepsFor(socks(), m == Mode::spare ? Stage::greeted : Stage::connected,
                             Stage::open, Ask{1, "example.com", 443}, m == Mode::pipelined);
                auto s = co_await shakeHands(conn, *steps, m == Mode::pipelined);
                co_return s.result ? UpstreamError{} : s.result.error();
            }());
            EXPECT_EQ(got, socksTargetError(rep));
            EXPECT_EQ(got.Code, ErrorCode::target);
            EXPECT_EQ(got.SocksReply, rep);
        }
    }
}

TEST(SocksHandshake, FailedWriteIsUnreachable) {
    for (Mode m : {Mode::stepByStep, Mode::pipelined, Mode::spare}) {
        SCOPED_TRACE(modeName(m));
        asio::io_context io;
        auto conn = upstreamPlaying(io, {}, whole);
        conn->close();
        auto o = testing::runTask(io, run(conn, socks(), m));
        EXPECT_EQ(o.err, err("unreachable", "upstream closed the connection"));
        EXPECT_TRUE(o.endedBeforeAnyReply);
    }
}

TEST(SocksHandshake, ReplyTexts) {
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

// ---- HTTP CONNECT: one step, the same in every mode ----

Upstream http(std::string user = "", std::string pass = "") {
    return Upstream{"http", "proxy.example", 3128, std::move(user), std::move(pass)};
}

TEST(ConnectHandshake, RequestBytes) {
    const std::string ua = vkch::testing::versioned("User-Agent: VarnockConnectHelper/", "\r\n");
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
        for (bool pipelined : {false, true}) {
            auto steps =
                stepsFor(c.u, Stage::connected, Stage::open, Ask{1, c.host, 443}, pipelined);
            ASSERT_TRUE(steps);
            ASSERT_EQ(steps->size(), 1u);
            EXPECT_EQ(steps->front().message, c.want);
        }
    }
}

struct ConnectOutcome {
    std::optional<std::string> err;
    bool sameConn = false;
    std::string next;
    bool endedBeforeAnyReply = false;
};

asio::awaitable<ConnectOutcome> connectThrough(std::shared_ptr<ScriptConn> c, Upstream u,
                                               std::size_t readAfter,
                                               std::string host = "example.com") {
    ConnectOutcome o;
    auto steps = stepsFor(u, Stage::connected, Stage::open, Ask{1, host, 443}, false);
    if (!steps) {
        o.err = steps.error().Error();
        co_return o;
    }
    auto s = co_await shakeHands(c, *steps, false);
    o.endedBeforeAnyReply = s.endedBeforeAnyReply;
    if (!s.result) {
        o.err = s.result.error().Error();
    } else {
        o.sameConn = s.result->conn == c;
        o.next = co_await testing::readN(*s.result->conn, readAfter);
    }
    c->close();
    co_return o;
}

TEST(ConnectHandshake, Replies) {
    struct Case {
        const char* name;
        Upstream u;
        std::string reply;
        bool closeAfter;
        std::optional<std::string> want;
    };
    const auto good = std::optional<std::string>();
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
         good},
        {"200 alone", http(), "HTTP/1.1 200 OK\r\n\r\n", false, good},
        {"200 with content-length is still a tunnel", http(),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, good},
        {"201", http(), "HTTP/1.1 201 Created\r\n\r\n", false, good},
        {"204", http(), "HTTP/1.0 204 No Content\r\n\r\n", false, good},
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
        {"header of 5000 bytes", http(), padded(5000), false, good},
        {"header of 60000 bytes", http(), padded(60000), false, good},
        {"header over 64 KiB", http(), padded(70000), false, bad},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {whole, byteByByte}) {
            SCOPED_TRACE(named(c.name, piece));
            std::vector<Exchange> script{
                {connectRequest(c.u, "example.com", 443), c.reply, c.closeAfter}};
            if (!c.want && c.reply.find("hello") == std::string::npos) {
                script.push_back({"", "hello"});  // tunnel bytes after the reply, on their own
            }
            asio::io_context io;
            auto o =
                testing::runTask(io, connectThrough(upstreamPlaying(io, script, piece), c.u, 5));
            EXPECT_EQ(o.err, c.want);
            // Only a connection that ended with nothing said lets a spare be dialled anew.
            EXPECT_EQ(o.endedBeforeAnyReply, c.reply.empty());
            if (!c.want) {
                EXPECT_EQ(o.next, "hello");
            }
        }
    }
}

// Bytes that share a read with the reply header must come first, before later data.
TEST(ConnectHandshake, BytesAfterTheHeaderAreKeptInOrder) {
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

// The target host comes from local clients; it must not be able to add lines to the request.
TEST(ConnectHandshake, TargetsThatWouldRewriteTheRequestAreRefused) {
    for (std::string host :
         {std::string("a.example\r\nX-Injected: 1"), std::string("a b"), std::string("a\nb"),
          std::string("a\0b", 3), std::string("a\tb"), std::string("a\x7f")}) {
        SCOPED_TRACE(host);
        asio::io_context io;
        auto conn = upstreamPlaying(io, {}, whole);
        auto o = testing::runTask(io, connectThrough(conn, http("u", "p"), 0, host));
        EXPECT_EQ(o.err, err("target", "invalid target host"));
        EXPECT_EQ(conn->written, "");
    }
}

TEST(ConnectHandshake, FailedWriteIsUnreachable) {
    asio::io_context io;
    auto o = testing::runTask(io, [](asio::io_context&) -> asio::awaitable<ConnectOutcome> {
        auto ex = co_await asio::this_coro::executor;
        ConnPtr c = std::make_shared<TcpConn>(tcp::socket(ex));
        auto steps =
            stepsFor(http(), Stage::connected, Stage::open, Ask{1, "example.com", 443}, false);
        auto s = co_await shakeHands(c, *steps, false);
        co_return ConnectOutcome{
            s.result ? std::nullopt : std::optional<std::string>(s.result.error().Error()), false,
            "", s.endedBeforeAnyReply};
    }(io));
    EXPECT_EQ(o.err, err("unreachable", "upstream closed the connection"));
    EXPECT_TRUE(o.endedBeforeAnyReply);
}

}  // namespace
}  // namespace vkch::upstream
