// Whom the program's callers (the command line, the native host) trust as the helper: a
// program of another account on a control port that a state file names gets neither the
// control token nor an upstream login, also when it takes the port from a helper that has
// just proven itself.
#include <gtest/gtest.h>
#include "util/version.hpp"
#include "versioned.hpp"

#include <boost/asio.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "helper_process.hpp"
#include "state/control_api.hpp"
#include "state/state.hpp"

namespace vkch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A helper in its last moment: it answers one ping, but its listener is gone by then and the
// port taken by someone else (whatever beforeAnswer does). The answer carries the right
// proof, so the caller has every reason to believe in the port.
class DyingHelper {
public:
    DyingHelper(std::string tok, std::function<void(std::uint16_t port)> then)
        : token(std::move(tok)), beforeAnswer(std::move(then)) {
        acceptor.open(tcp::v4());
        // The squatter binds the port while the accepted connection still holds it.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ioc, serve(), asio::detached);
        thread = std::thread([this] { ioc.run_for(60s); });
    }
    ~DyingHelper() {
        ioc.stop();
        thread.join();
    }

    std::uint16_t port = 0;
    std::atomic<bool> answered{false};

private:
    asio::awaitable<void> serve() {
        auto conn = co_await acceptor.async_accept(asio::use_awaitable);
        std::string head;
        co_await asio::async_read_until(conn, asio::dynamic_buffer(head), "\r\n\r\n",
                                        asio::use_awaitable);
        acceptor.close();
        std::string nonce;
        const std::string name = std::string(state::header::nonce) + ": ";
        if (auto at = head.find(name); at != std::string::npos) {
            auto from = at + name.size();
            nonce = head.substr(from, head.find("\r\n", from) - from);
        }
        beforeAnswer(port);
        const std::string body = vkch::testing::versioned(R"({"ok":true,"version":")", R"("})");
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            std::string(state::header::proof) + ": " + state::pingProof(token, port, nonce) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(conn, asio::buffer(reply), asio::use_awaitable);
        answered = true;
        // Held until the caller closes, as a helper's keep-alive connection is.
        char byte;
        boost::system::error_code ec;
        co_await conn.async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
    }

    std::string token;
    std::function<void(std::uint16_t)> beforeAnswer;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
};

std::string le32(std::size_t n) {
    std::string s(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return s;
}

// The callers that hand a helper its token (and, for "set", the user's upstream login).
struct Caller {
    const char* name;
    std::vector<std::string> args;
    std::string input;
};

TEST(Liveness, AnotherAccountOnAStaleControlPortGetsNoTokenAndNoLogin) {
    testing::OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    const std::string password = "sq-login-5e1f7a";
    const std::string setMessage = json{
        {"cmd", "set"},
        {"upstream",
         {{"type", "socks5"},
          {"host", "proxy.example.net"},
          {"port", 1080},
          {"username", "sq-user"},
          {"password", password}}}}.dump();
    const Caller callers[] = {
        {"--quit", {"--quit"}, ""},
        {"--status", {"--status"}, ""},
        {"the native host's set",
         {"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/"},
         le32(setMessage.size()) + setMessage},
    };
    struct Case {
        const char* name;
        const char* bind;
        // Whether a helper of the user's holds the port until it has answered the ping.
        bool afterLastPing;
    };
    const Case cases[] = {
        {"squatter on 0.0.0.0", "0.0.0.0", false},
        {"squatter on [::]", "::", false},
        {"squatter on 0.0.0.0 as the helper dies", "0.0.0.0", true},
        {"squatter on [::] as the helper dies", "::", true},
    };
    const auto script = fileText(testing::testsDir() / "lifecycle" / "squatter.py");
    for (const auto& c : cases) {
        for (const auto& caller : callers) {
            SCOPED_TRACE(std::string(c.name) + ", " + caller.name);
            testing::HelperUser u;
            const std::string token = std::string(32, 'c') + std::string(32, '7');
            std::unique_ptr<testing::Process> squatter;
            auto startSquatter = [&](std::uint16_t port) {
                squatter = other.python(script, {c.bind, std::to_string(port), "40"});
                return testing::eventually(
                    [&] { return squatter->out().starts_with("listening\n"); }, 20s);
            };
            std::unique_ptr<DyingHelper> dying;
            std::uint16_t port = 0;
            if (c.afterLastPing) {
                // The port comes as an argument: the serving thread may run before dying is set.
                dying = std::make_unique<DyingHelper>(token,
                                                      [&](std::uint16_t p) { startSquatter(p); });
                port = dying->port;
            } else {
                port = testing::freePort();
                ASSERT_TRUE(startSquatter(port)) << squatter->err();
            }
            state::State stale{std::string(vkch::version), 1, 17890, port, token,
                               std::string(32, 'd'),       1};
            std::ofstream(u.configDir() / "state.json") << state::encodeState(stale);

            std::vector<std::string> argv = {testing::helperExe().string()};
            argv.insert(argv.end(), caller.args.begin(), caller.args.end());
            auto r = testing::run(argv, caller.input, u.env, 60s);
            EXPECT_FALSE(r.timedOut);
            if (dying) {
                ASSERT_TRUE(dying->answered) << "the caller never pinged the dying helper";
                ASSERT_TRUE(squatter->out().starts_with("listening\n")) << squatter->err();
            }
            const auto heard = squatter->out();
            EXPECT_EQ(heard.find(token), std::string::npos) << "the squatter got the token";
            EXPECT_EQ(heard.find(password), std::string::npos) << "the squatter got the login";
        }
    }
}

}  // namespace
}  // namespace vkch
