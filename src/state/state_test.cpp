#include <gtest/gtest.h>
#include "util/version.hpp"
#include "versioned.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "state/control_api.hpp"
#include "state/state.hpp"
#include "state/state_test_fixture.hpp"
#include "trust/secret.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"

namespace vkch::state {
namespace {

TEST(StateFile, EncodesSevenKeysInOrderWithoutTrailingNewline) {
    EXPECT_EQ(encodeState(sample()), vkch::testing::versioned("{\n"
                                                              "  \"version\": \"",
                                                              "\",\n"
                                                              "  \"pid\": 812,\n"
                                                              "  \"proxyPort\": 17890,\n"
                                                              "  \"controlPort\": 40123,\n"
                                                              "  \"token\": \"") +
                                         std::string(64, 'a') +
                                         "\",\n"
                                         "  \"uiKey\": \"" +
                                         std::string(32, 'b') +
                                         "\",\n"
                                         "  \"startedAt\": 1700000000123\n"
                                         "}");
}

TEST(StateFile, DecodeChecksCompletenessAndTypes) {
    struct Case {
        const char* name;
        std::string text;
        const char* err;  // nullptr: decodes
    } cases[] = {
        {"round trip", encodeState(sample()), nullptr},
        {"unknown keys ignored", R"({"controlPort": 5, "token": "t", "extra": [1]})", nullptr},
        {"control port 0", R"({"controlPort": 0, "token": "t"})", "incomplete state"},
        {"missing token", R"({"controlPort": 5})", "incomplete state"},
        {"empty token", R"({"controlPort": 5, "token": ""})", "incomplete state"},
        {"not json", "{\"controlPort\": 5, ", "invalid state file"},
        {"array", "[1,2]", "invalid state file"},
        {"port as string", R"({"controlPort": "5", "token": "t"})", "invalid state file"},
        {"empty file", "", "invalid state file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        auto st = decodeState(c.text, err);
        if (c.err == nullptr) {
            EXPECT_TRUE(st.has_value()) << err;
        } else {
            EXPECT_FALSE(st.has_value());
            EXPECT_EQ(err, c.err);
        }
    }
}

TEST_F(ConfigDirTest, ConfigDirFollowsTheVariableAndIgnoresEmpty) {
    EXPECT_EQ(configDir(), cfg());
    EXPECT_EQ(statePath(), cfg() / "state.json");
    util::setEnv("VKCH_CONFIG_DIR", std::string());
    auto d = configDir();
    EXPECT_NE(d, fs::path());
    EXPECT_EQ(d.filename(), "ConnectHelper");
    EXPECT_EQ(d.parent_path().filename(), "Varnock");
}

TEST_F(ConfigDirTest, WriteStateReplacesAtomicallyAndLeavesNoTemporaryFile) {
    auto st = sample();
    ASSERT_FALSE(writeState(st));
    st.ProxyPort = 40000;
    ASSERT_FALSE(writeState(st));
    EXPECT_EQ(read(statePath()), encodeState(st));
    for (const auto& e : fs::directory_iterator(cfg())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    std::string err;
    auto back = readState(err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(back->ProxyPort, 40000);
    EXPECT_EQ(back->Token, st.Token);
}

TEST_F(ConfigDirTest, NoLiveHelperWithoutAnAnsweringControlPort) {
    std::string err;
    EXPECT_FALSE(readState(err));
    EXPECT_FALSE(aliveState());
    // A state file left by a crashed helper: nothing answers its port.
    auto st = sample();
    st.ControlPort = 1;
    ASSERT_FALSE(writeState(st));
    EXPECT_FALSE(aliveState());
    write(statePath(), "{ not json");
    EXPECT_FALSE(aliveState());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A control server for the liveness tests: answers each ping through answerPing and every
// other request with {"ok": true}, keeps connections alive, and records every request by
// connection.
class FakeHelper {
public:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;
    using AnswerPing = std::function<void(const Request&, Response&, std::uint16_t port)>;

    explicit FakeHelper(AnswerPing answer) : answerPing(std::move(answer)) {
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ioc, accept(), asio::detached);
        thread = std::thread([this] { ioc.run_for(std::chrono::seconds(30)); });
    }
    ~FakeHelper() {
        ioc.stop();
        thread.join();
    }

    /// The requests so far, one list per connection.
    std::vector<std::vector<Request>> connections() {
        std::lock_guard lock(mu);
        return seen;
    }

    std::uint16_t port = 0;
    /// Set: the next connection to get a ping answer is closed right after it.
    std::atomic<bool> closeAfterPing{false};

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            std::size_t index = 0;
            {
                std::lock_guard lock(mu);
                index = seen.size();
                seen.emplace_back();
            }
            asio::co_spawn(ioc, serve(std::move(sock), index), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket sock, std::size_t index) {
        beast::flat_buffer buf;
        for (;;) {
            Request req;
            boost::system::error_code ec;
            co_await http::async_read(sock, buf, req,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            {
                std::lock_guard lock(mu);
                seen[index].push_back(req);
            }
            Response res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"ok":true})";
            if (req.target() == state::route::ping) {
                answerPing(req, res, port);
            }
            res.prepare_payload();
            co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || (req.target() == state::route::ping && closeAfterPing.exchange(false))) {
                co_return;
            }
        }
    }

    AnswerPing answerPing;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
    std::thread thread;
    std::mutex mu;
    std::vector<std::vector<Request>> seen;
};

std::string field(const FakeHelper::Request& req, std::string_view name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}

// The sample state, naming the helper at port with token.
State namingHelper(std::uint16_t port, const std::string& token) {
    auto st = sample();
    st.ControlPort = port;
    st.Token = token;
    return st;
}

// The helper proves itself by the HMAC of a fresh nonce under the token, bound to the port the
// state file names: an answer made for any other port, token or message is no proof, and
// nothing that carries the token follows it.
TEST_F(ConfigDirTest, OnlyAProofForThisPortAndTokenMakesAHelperLive) {
    const std::string token(64, 'e');
    using Answer = std::function<void(const std::string& nonce, std::uint16_t port,
                                      FakeHelper::Response& res)>;
    auto proofBy = [](std::function<std::string(const std::string&, std::uint16_t)> make) {
        return Answer(
            [make](const std::string& nonce, std::uint16_t port, FakeHelper::Response& res) {
                res.set(state::header::proof, make(nonce, port));
            });
    };
    struct Case {
        const char* name;
        Answer answer;
        bool alive;
    };
    const Case cases[] = {
        {"the proof for this port",
         proofBy([&](const std::string& n, std::uint16_t p) { return pingProof(token, p, n); }),
         true},
        {"the nonce's bare HMAC", proofBy([&](const std::string& n, std::uint16_t) {
             return trust::hmacSha256Hex(token, n);
         }),
         false},
        {"a proof made for another port",
         proofBy([&](const std::string& n, std::uint16_t p) { return pingProof(token, p + 1, n); }),
         false},
        {"a proof under another token", proofBy([&](const std::string& n, std::uint16_t p) {
             return pingProof(std::string(64, 'f'), p, n);
         }),
         false},
        {"no proof", [](const std::string&, std::uint16_t, FakeHelper::Response&) {}, false},
        {"the right proof with 401",
         [&](const std::string& n, std::uint16_t p, FakeHelper::Response& res) {
             res.result(http::status::unauthorized);
             res.set(state::header::proof, pingProof(token, p, n));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper fake(
            [&](const FakeHelper::Request& req, FakeHelper::Response& res, std::uint16_t port) {
                c.answer(field(req, state::header::nonce), port, res);
            });
        auto st = namingHelper(fake.port, token);
        ASSERT_FALSE(writeState(st));

        EXPECT_EQ(aliveState().has_value(), c.alive);
        EXPECT_EQ(controlCall(st, "POST", route::quit, nlohmann::json::object()).has_value(),
                  c.alive);
        for (const auto& conn : fake.connections()) {
            ASSERT_FALSE(conn.empty());
            EXPECT_EQ(conn.front().target(), route::ping) << "every connection starts proven";
            EXPECT_EQ(field(conn.front(), header::token), "") << "the ping carries no token";
            EXPECT_EQ(field(conn.front(), header::nonce).size(), 64u);
            if (!c.alive) {
                EXPECT_EQ(conn.size(), 1u) << "nothing follows a failed proof";
            }
        }
    }
}

// A helper that proves itself for token on every ping.
FakeHelper::AnswerPing proving(const std::string& token) {
    return [token](const FakeHelper::Request& req, FakeHelper::Response& res, std::uint16_t port) {
        res.set(header::proof, pingProof(token, port, field(req, header::nonce)));
    };
}

// The call goes on the connection whose far end has just proven itself, so no other program
// can take the port between the proof and the call.
TEST_F(ConfigDirTest, TheCallGoesOnTheConnectionThatWasProven) {
    const std::string token(64, 'e');
    FakeHelper fake(proving(token));
    auto st = namingHelper(fake.port, token);
    auto reply = controlCall(st, "POST", route::upstream, nlohmann::json{{"type", "socks5"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, nlohmann::json({{"ok", true}}));
    auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0].size(), 2u);
    EXPECT_EQ(conns[0][0].target(), route::ping);
    EXPECT_EQ(conns[0][1].target(), route::upstream);
    EXPECT_EQ(field(conns[0][1], header::token), token);
    EXPECT_EQ(conns[0][1].body(), R"({"type":"socks5"})");
}

// Asking whether the helper lives and then calling it costs one proven connection, not two.
TEST_F(ConfigDirTest, TheCallAfterALivenessCheckGoesOnTheConnectionItProved) {
    const std::string token(64, 'e');
    FakeHelper fake(proving(token));
    auto st = namingHelper(fake.port, token);
    ASSERT_FALSE(writeState(st));
    ASSERT_TRUE(aliveState());
    ASSERT_TRUE(controlCall(st, "GET", route::status, std::nullopt));
    auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0].size(), 2u);
    EXPECT_EQ(conns[0][0].target(), route::ping);
    EXPECT_EQ(conns[0][1].target(), route::status);
    EXPECT_EQ(field(conns[0][1], header::token), token);

    // The next call proves a connection of its own.
    ASSERT_TRUE(controlCall(st, "GET", route::status, std::nullopt));
    EXPECT_EQ(fake.connections().size(), 2u);
}

// A proven connection that has ended since is no answer: the call proves a new one.
TEST_F(ConfigDirTest, ACallOutlivingItsProvenConnectionProvesANewOne) {
    const std::string token(64, 'e');
    FakeHelper fake(proving(token));
    fake.closeAfterPing = true;
    auto st = namingHelper(fake.port, token);
    ASSERT_FALSE(writeState(st));
    ASSERT_TRUE(aliveState());
    auto reply = controlCall(st, "POST", route::clear, nlohmann::json::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, nlohmann::json({{"ok", true}}));
    auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].size(), 1u) << "nothing reached the closed connection";
    ASSERT_EQ(conns[1].size(), 2u);
    EXPECT_EQ(conns[1][0].target(), route::ping);
    EXPECT_EQ(conns[1][1].target(), route::clear);
}

// A token goes only to the helper that proved itself for it: a call to another helper than
// the one the liveness check found never rides on that one's connection.
TEST_F(ConfigDirTest, AProvenConnectionServesOnlyItsOwnHelper) {
    const std::string tokenA(64, 'a');
    const std::string tokenB(64, 'b');
    FakeHelper a(proving(tokenA));
    FakeHelper b(proving(tokenB));
    auto stA = namingHelper(a.port, tokenA);
    ASSERT_FALSE(writeState(stA));
    ASSERT_TRUE(aliveState());

    auto stB = namingHelper(b.port, tokenB);
    auto stAOtherToken = stA;
    stAOtherToken.Token = tokenB;
    EXPECT_FALSE(controlCall(stAOtherToken, "GET", route::status, std::nullopt))
        << "A cannot prove itself for B's token";
    ASSERT_TRUE(controlCall(stB, "GET", route::status, std::nullopt));

    for (const auto& conn : a.connections()) {
        for (const auto& req : conn) {
            EXPECT_NE(field(req, header::token), tokenB) << "B's token reached A";
        }
    }
    auto conns = b.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0].size(), 2u);
    EXPECT_EQ(conns[0][0].target(), route::ping);
    EXPECT_EQ(field(conns[0][1], header::token), tokenB);
}

TEST_F(ConfigDirTest, LocalKeyRules) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        std::optional<std::string> want;  // nothing: a new key is made
    } cases[] = {
        {"missing file", std::nullopt, std::nullopt},
        {"trimmed 40", "  " + std::string(40, 'k') + "\n", std::string(40, 'k')},
        {"31 chars replaced", std::string(31, 'k'), std::nullopt},
        {"32 non-hex kept", std::string(32, '#'), std::string(32, '#')},
        {"inner spaces kept", "pass phrase of " + std::string(20, 'w'),
         "pass phrase of " + std::string(20, 'w')},
        {"only blanks", "\n\n   \t", std::nullopt},
        // A proxy password travels as text: bytes that are not printable ASCII could never
        // authenticate, so such a key is replaced rather than kept useless.
        {"latin-1 bytes replaced", std::string(40, '\xe9'), std::nullopt},
        {"utf-8 letters replaced", std::string(20, 'k') + "\xc3\xa9\xc3\xa9" + std::string(20, 'k'),
         std::nullopt},
        {"control character replaced", std::string(20, 'k') + "\x01" + std::string(20, 'k'),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cfg());
        if (c.file) {
            write(localKeyPath(), *c.file);
        }
        std::error_code ec;
        auto key = loadOrCreateLocalKey(ec);
        ASSERT_TRUE(key) << ec.message();
        if (c.want) {
            EXPECT_EQ(*key, *c.want);
            EXPECT_EQ(read(localKeyPath()), *c.file) << "an accepted key file is not rewritten";
        } else {
            EXPECT_EQ(key->size(), 48u);
            EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(read(localKeyPath()), *key + "\n");
        }
        std::error_code ec2;
        EXPECT_EQ(loadOrCreateLocalKey(ec2), key) << "the key stays the same across runs";
    }
}

// A log larger than 1 MiB when the helper starts becomes helper.log.1 at once; one of exactly
// 1 MiB stays in use until a line takes it past the limit.
TEST_F(ConfigDirTest, LogRotatesAtStartOnlyAboveOneMebibyte) {
    auto log = cfg() / "helper.log";
    auto old = cfg() / "helper.log.1";
    const std::string hello = "hello\n";
    struct Case {
        std::uintmax_t size;
        bool rotatedAtStart;
    } cases[] = {{1048576, false}, {1048577, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::remove_all(cfg());
        write(old, "older generation\n");
        write(log, std::string(c.size, 'x'));
        setupLog();
        std::error_code ec;
        if (c.rotatedAtStart) {
            EXPECT_EQ(fs::file_size(old, ec), c.size);
            EXPECT_EQ(fs::file_size(log, ec), 0u);
        } else {
            EXPECT_EQ(read(old), "older generation\n");
            EXPECT_EQ(fs::file_size(log, ec), c.size);
        }
        util::logLine("hello");
        util::logToStderr();
        if (c.rotatedAtStart) {
            EXPECT_EQ(read(log).size(), 20u + hello.size());
            EXPECT_TRUE(read(log).ends_with(hello));
        } else {
            // The line took it past the limit: rotated with the line in it.
            EXPECT_EQ(fs::file_size(old, ec), c.size + 20u + hello.size());
            EXPECT_TRUE(read(old).ends_with(hello));
            EXPECT_EQ(fs::file_size(log, ec), 0u);
        }
    }
}

std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string::npos || end < from + 20) {
            ADD_FAILURE() << "not a log line at " << from;
            break;
        }
        // Each line: "YYYY/MM/DD hh:mm:ss " and the message.
        out.push_back(text.substr(from + 20, end - from - 20));
        from = end + 1;
    }
    return out;
}

// While the helper runs, the log becomes helper.log.1 whenever a line takes it past 1 MiB, so
// that a long run with much to say keeps at most about 2 MiB of log.
TEST_F(ConfigDirTest, LogRotatesWhileRunningWhenALineTakesItPastOneMebibyte) {
    setupLog();
    const std::string big(30 * 1024, 'x');
    std::vector<std::string> sent;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            sent.push_back(big + std::to_string(round * 100 + i));
            util::logLine(sent.back());
        }
    }
    util::logToStderr();
    auto older = read(cfg() / "helper.log.1");
    auto now = read(cfg() / "helper.log");
    const std::size_t line = 20 + big.size() + 4;
    EXPECT_GT(older.size(), 1048576u);
    EXPECT_LE(older.size(), 1048576u + line);
    EXPECT_LE(now.size(), 1048576u);
    // Every line whole, in order, in the last two generations.
    auto kept = logMessages(older);
    for (const auto& m : logMessages(now)) {
        kept.push_back(m);
    }
    ASSERT_LE(kept.size(), sent.size());
    EXPECT_GT(kept.size(), sent.size() / 2);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.end() - static_cast<long>(kept.size())));
}

// Whatever provokes a line each time (a hostile upstream, a peer that retries) gets at most a
// hundred lines a minute into the log.
TEST_F(ConfigDirTest, AFloodOfLinesIsCappedPerMinute) {
    setupLog();
    for (int i = 0; i < 1000; ++i) {
        util::logLine("upstream failure: protocol " + std::to_string(i));
    }
    util::logToStderr();
    auto kept = logMessages(read(cfg() / "helper.log"));
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front(), "upstream failure: protocol 0");
    EXPECT_EQ(kept.back(), "upstream failure: protocol 99");
}

}  // namespace
}  // namespace vkch::state
