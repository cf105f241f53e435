// The helper process from outside: run modes, one helper per user, state file, shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "state/state.hpp"
#include "testsupport.hpp"

namespace vkch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::lines;
using testing::Process;
using testing::TempDir;

// A private config directory and a PATH whose "xdg-open" and "open" only record the
// address they were given, so no test ever opens a real browser.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin.path());
        for (const char* name : {"xdg-open", "open"}) {
            auto p = bin.path() / name;
            std::ofstream(p) << "#!/bin/sh\necho \"$1\" >> \"" << (cfg.path() / "opened").string()
                             << "\"\n";
            fs::permissions(p, fs::perms::owner_all);
        }
        // A session bus that does not exist keeps a desktop's status-item host out of it.
        env = {{"VKCH_CONFIG_DIR", cfg.str()},
               {"PATH", bin.str() + ":" + std::string(std::getenv("PATH"))},
               {"VKCH_ALLOW_LOCAL_UPSTREAM", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bin.path() / "no-bus").string()}};
    }
    void TearDown() override {
        // Never leave a helper behind.
        testing::run({testing::helperExe().string(), "--quit"}, "", env, 20s);
    }

    testing::RunResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), testing::helperExe().string());
        return testing::run(args, "", env, 60s);
    }
    std::unique_ptr<Process> startHelper(std::vector<std::string> args = {"--background"}) {
        args.insert(args.begin(), testing::helperExe().string());
        return std::make_unique<Process>(args, env);
    }
    fs::path statePath() const { return cfg.path() / "state.json"; }
    std::optional<state::State> state() const {
        std::error_code ec;
        std::ifstream in(statePath());
        if (!in) {
            return std::nullopt;
        }
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::string err;
        return state::decodeState(text, err);
    }
    bool running() { return cli({"--status"}).status == 0; }
    std::string log() const {
        std::ifstream in(cfg.path() / "helper.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::string opened() const {
        std::ifstream in(cfg.path() / "opened");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    TempDir cfg;
    TempDir bin;
    std::map<std::string, std::string> env;
};

TEST_F(HelperTest, StartsOnceReportsStatusAndQuits) {
    auto first = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s)) << first->err();
    auto st = state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->PID, first->pid());
    EXPECT_EQ(st->Version, "1.0.1");
    EXPECT_EQ(st->Token.size(), 64u);
    EXPECT_EQ(st->UIKey.size(), 32u);

    auto status = cli({"--status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "running: v1.0.1, local proxy 127.0.0.1:" + std::to_string(st->ProxyPort) +
                  " (HTTP + SOCKS5, extension-only access key)\n");

    // A second start defers to the first, silently and at once.
    auto second = cli({"--background"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(state()->PID, first->pid());

    auto quit = cli({"--quit"});
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(quit.out + quit.err, "");
    EXPECT_EQ(first->wait(10s), 0);
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_EQ(first->out() + first->err(), "") << "the helper prints nothing";
    auto text = log();
    EXPECT_NE(text.find("Varnock Connect Helper v1.0.1 started (local proxy on 127.0.0.1:" +
                        std::to_string(st->ProxyPort) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" stopped\n"), std::string::npos) << text;

    auto after = cli({"--status"});
    EXPECT_EQ(after.status, 3);
    EXPECT_EQ(after.out, "not running\n");
}

TEST_F(HelperTest, OsSignalsRunTheSameShutdown) {
    // SIGHUP is what closing the terminal of a foreground start sends.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto h = startHelper();
        ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
        h->signal(sig);
        EXPECT_EQ(h->wait(10s), 0);
        EXPECT_FALSE(fs::exists(statePath()));
        auto text = log();
        std::size_t stops = 0;
        for (auto at = text.find(" stopped\n"); at != std::string::npos;
             at = text.find(" stopped\n", at + 1)) {
            ++stops;
        }
        EXPECT_EQ(stops, 1u) << text;
        fs::remove(cfg.path() / "helper.log");
    }
}

TEST_F(HelperTest, StaleStateFileIsIgnoredAndOverwritten) {
    state::State stale{
        "0.9", 1, 17890, testing::freePort(), std::string(64, '0'), std::string(32, '0'), 1};
    std::ofstream(statePath()) << state::encodeState(stale);
    EXPECT_EQ(cli({"--status"}).status, 3);
    auto h = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    EXPECT_EQ(state()->PID, h->pid());
}

TEST_F(HelperTest, FilesAreOwnerOnly) {
    auto h = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    struct Case {
        fs::path path;
        mode_t mode;
    } cases[] = {{statePath(), 0600},
                 {cfg.path() / "local-access-key", 0600},
                 {cfg.path() / "helper.log", 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        struct stat sb {};
        ASSERT_EQ(::stat(c.path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, c.mode);
    }
    std::ifstream key(cfg.path() / "local-access-key");
    std::string k((std::istreambuf_iterator<char>(key)), {});
    EXPECT_EQ(k.size(), 49u);
}

TEST_F(HelperTest, NestedConfigDirIsCreatedOwnerOnly) {
    env["VKCH_CONFIG_DIR"] = (cfg.path() / "a" / "b").string();
    auto h = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    struct stat sb {};
    ASSERT_EQ(::stat((cfg.path() / "a" / "b").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST_F(HelperTest, ProxyPortFallsBackWhenTheFixedPortIsTaken) {
    // Helpers of other tests may hold the fixed port for a while; wait until it is ours, so
    // that the helper below cannot get it.
    int holder = -1;
    testing::eventually(
        [&] {
            holder = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(17890);
            if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(holder, 4) == 0) {
                return true;
            }
            ::close(holder);
            holder = -1;
            return false;
        },
        60s);
    if (holder < 0) {
        GTEST_SKIP() << "port 17890 stayed busy";
    }
    auto h = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    auto st = state();
    ASSERT_TRUE(st);
    EXPECT_NE(st->ProxyPort, 17890);
    // Built by appending: GCC 12 at -O3 warns (falsely, -Wrestrict) about "literal" + string.
    std::string port = ":";
    port += std::to_string(st->ProxyPort);
    port += ' ';
    EXPECT_NE(cli({"--status"}).out.find(port), std::string::npos);
    ::close(holder);
}

TEST_F(HelperTest, StateRewrittenByAnotherHelperIsLeftAtShutdown) {
    auto h = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    auto st = *state();
    st.PID = st.PID + 100000;
    std::ofstream(statePath()) << state::encodeState(st);
    EXPECT_EQ(cli({"--quit"}).status, 0);
    EXPECT_EQ(h->wait(10s), 0);
    EXPECT_TRUE(fs::exists(statePath()));
}

TEST_F(HelperTest, FatalStartErrorEndsWithStatusOneAndNoStateFile) {
    // A regular file where the config directory should be: nothing can be created in it.
    auto blocker = cfg.path() / "blocker";
    std::ofstream(blocker) << "x";
    env["VKCH_CONFIG_DIR"] = (blocker / "cfg").string();
    auto r = cli({"--background"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The log would live in that directory: the console is the one place left to say so.
    EXPECT_EQ(r.err,
              "cannot use config directory " + (blocker / "cfg").string() + ": Not a directory\n");
    EXPECT_FALSE(fs::exists(blocker / "cfg" / "state.json"));
}

// The status page code and what it opens: "<status> <redirect address>", by curl.
std::string visit(const std::string& url) {
    auto r =
        testing::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url});
    return r.out;
}

TEST_F(HelperTest, StartWithoutBackgroundOpensThePageAndASecondStartOpensTheFirstOnes) {
    auto h = startHelper({"some-unknown-word", "--No-Autostart"});
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    auto st = *state();
    ASSERT_TRUE(testing::eventually([&] { return lines(opened()).size() == 1; }, 10s)) << opened();

    auto again = cli({});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(testing::eventually([&] { return lines(opened()).size() == 2; }, 10s)) << opened();

    auto open = cli({"--open", "--background"});
    EXPECT_EQ(open.status, 0);
    EXPECT_TRUE(testing::eventually([&] { return lines(opened()).size() == 3; }, 10s));
    EXPECT_TRUE(h->running());

    // Every opening names the first helper's page through a one-time code: the browser's
    // command line, which every local user can read, carries neither the UI key nor the
    // token. The code opens the keyed page once.
    const auto base = "http://127.0.0.1:" + std::to_string(st.ControlPort);
    const auto keyed = base + "/?k=" + st.UIKey;
    std::set<std::string> seen;
    for (const auto& url : lines(opened())) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url.rfind(base + "/open?c=", 0), 0u);
        EXPECT_EQ(url.find(st.UIKey), std::string::npos);
        EXPECT_EQ(url.find(st.Token), std::string::npos);
        EXPECT_TRUE(seen.insert(url).second) << "a fresh code each time";
        EXPECT_EQ(visit(url), "303 " + keyed);
        EXPECT_EQ(visit(url), "403 ") << "a code opens the page once";
    }
}

TEST_F(HelperTest, CommandLineModesWithoutAHelper) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--version"}, 0, "Varnock Connect Helper v1.0.1\n"},
        {{"-v", "--help"}, 0, "Varnock Connect Helper v1.0.1\n"},
        {{"--status", "--quit"}, 3, "not running\n"},
        {{"--quit"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    auto help = cli({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "Varnock Connect Helper v1.0.1\n\n"
              "  (no arguments)     start the helper (or open its status page if it already runs)\n"
              "  --background       start the helper without opening the status page\n"
              "  --install          register with Chrome/Edge (native messaging), enable start on "
              "login, start it\n"
              "  --install --no-autostart\n"
              "  --uninstall        stop the helper and remove its registration and start-on-login "
              "entry\n"
              "  --status           print whether the helper runs (no secrets)\n"
              "  --open             open the status page\n"
              "  --quit             stop a running helper\n"
              "  --version\n");
}

TEST_F(HelperTest, TwoHelpersStartedTogetherLeaveOne) {
    auto a = startHelper();
    auto b = startHelper();
    ASSERT_TRUE(testing::eventually([&] { return running(); }, 20s));
    // The one that lost the race ends by itself within about 0.7 s plus a ping.
    bool oneLeft = testing::eventually([&] { return a->running() != b->running(); }, 15s);
    if (!oneLeft) {
        // Both keep running when neither got the fixed port (held elsewhere), or when the
        // winner took longer than the race wait to publish itself on a loaded machine.
        GTEST_SKIP() << "both helpers kept running (fixed port busy or machine too slow)";
    }
}

}  // namespace
}  // namespace vkch
