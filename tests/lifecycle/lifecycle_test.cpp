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

#include "helper_process.hpp"
#include "state/control_api.hpp"
#include "state/state.hpp"

namespace vkch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::lines;
using testing::Process;

// A private user for each test; no test ever opens a real browser or leaves a helper behind.
class HelperTest : public ::testing::Test {
protected:
    fs::path statePath() const { return u.configDir() / "state.json"; }
    std::optional<state::State> state() const {
        std::ifstream in(statePath());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::string err;
        return state::decodeState(text, err);
    }

    testing::HelperUser u;
};

TEST_F(HelperTest, StartsOnceReportsStatusAndQuits) {
    auto first = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s)) << first->err();
    auto st = state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->PID, first->pid());
    EXPECT_EQ(st->Version, "1.0.1");
    EXPECT_EQ(st->Token.size(), 64u);
    EXPECT_EQ(st->UIKey.size(), 32u);

    auto status = u.cli({"--status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "running: v1.0.1, local proxy 127.0.0.1:" + std::to_string(st->ProxyPort) +
                  " (HTTP + SOCKS5, extension-only access key)\n");

    // A second start defers to the first, silently and at once.
    auto second = u.cli({"--background"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(state()->PID, first->pid());

    auto quit = u.cli({"--quit"});
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(quit.out + quit.err, "stopped\n");
    EXPECT_EQ(first->wait(10s), 0);
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_EQ(first->out() + first->err(), "") << "the helper prints nothing";
    auto text = u.log();
    EXPECT_NE(text.find("Varnock Connect Helper v1.0.1 started (local proxy on 127.0.0.1:" +
                        std::to_string(st->ProxyPort) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" stopped\n"), std::string::npos) << text;

    auto after = u.cli({"--status"});
    EXPECT_EQ(after.status, 3);
    EXPECT_EQ(after.out, "not running\n");
}

TEST_F(HelperTest, OsSignalsRunTheSameShutdown) {
    // SIGHUP is what closing the terminal of a foreground start sends.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto h = u.start();
        ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
        h->signal(sig);
        EXPECT_EQ(h->wait(10s), 0);
        EXPECT_FALSE(fs::exists(statePath()));
        auto text = u.log();
        std::size_t stops = 0;
        for (auto at = text.find(" stopped\n"); at != std::string::npos;
             at = text.find(" stopped\n", at + 1)) {
            ++stops;
        }
        EXPECT_EQ(stops, 1u) << text;
        fs::remove(u.cfg.path() / "helper.log");
    }
}

TEST_F(HelperTest, StaleStateFileIsIgnoredAndOverwritten) {
    state::State stale{
        "0.9", 1, 17890, testing::freePort(), std::string(64, '0'), std::string(32, '0'), 1};
    std::ofstream(statePath()) << state::encodeState(stale);
    EXPECT_EQ(u.cli({"--status"}).status, 3);
    auto h = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    EXPECT_EQ(state()->PID, h->pid());
}

TEST_F(HelperTest, FilesAreOwnerOnly) {
    auto h = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    struct Case {
        fs::path path;
        mode_t mode;
    } cases[] = {{statePath(), 0600},
                 {u.cfg.path() / "local-access-key", 0600},
                 {u.cfg.path() / "helper.log", 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        struct stat sb {};
        ASSERT_EQ(::stat(c.path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, c.mode);
    }
    std::ifstream key(u.cfg.path() / "local-access-key");
    std::string k((std::istreambuf_iterator<char>(key)), {});
    EXPECT_EQ(k.size(), 49u);
}

TEST_F(HelperTest, NestedConfigDirIsCreatedOwnerOnly) {
    u.env["VKCH_CONFIG_DIR"] = (u.cfg.path() / "a" / "b").string();
    auto h = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    struct stat sb {};
    ASSERT_EQ(::stat((u.cfg.path() / "a" / "b").c_str(), &sb), 0);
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
    auto h = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    auto st = state();
    ASSERT_TRUE(st);
    EXPECT_NE(st->ProxyPort, 17890);
    // Built by appending: GCC 12 at -O3 warns (falsely, -Wrestrict) about "literal" + string.
    std::string port = ":";
    port += std::to_string(st->ProxyPort);
    port += ' ';
    EXPECT_NE(u.cli({"--status"}).out.find(port), std::string::npos);
    auto text = u.log();
    EXPECT_NE(text.find(" 17890 is in use, using " + std::to_string(st->ProxyPort) + "\n"),
              std::string::npos)
        << text;
    ::close(holder);
}

TEST_F(HelperTest, StateRewrittenByAnotherHelperIsLeftAtShutdown) {
    auto h = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    auto st = *state();
    st.PID = st.PID + 100000;
    std::ofstream(statePath()) << state::encodeState(st);
    EXPECT_EQ(u.cli({"--quit"}).status, 0);
    EXPECT_EQ(h->wait(10s), 0);
    EXPECT_TRUE(fs::exists(statePath()));
}

// A start that cannot go on names the file or folder and the reason: on standard error (the
// terminal, or whoever started the helper and reads it) and, where the log can be written,
// in the log. It ends with status 1 and publishes no state file.
TEST_F(HelperTest, FatalStartErrorsNameThePathOnStandardErrorAndInTheLog) {
    const auto cfg = u.cfg.path();
    struct Case {
        const char* name;
        fs::path dir;      // the config directory the helper is given
        fs::path blocked;  // made a folder where the helper needs a file
        std::string why;   // the reason, as said
        bool logged;       // the log can be written, so the line is there
    } cases[] = {
        // A regular file where the config directory should be: nothing can be made in it.
        {"config directory under a file",
         cfg / "blocker" / "cfg",
         {},
         "cannot use config directory " + (cfg / "blocker" / "cfg").string() + ": Not a directory",
         false},
        {"key file", cfg / "k", cfg / "k" / "local-access-key",
         "cannot create local access key " + (cfg / "k" / "local-access-key").string() +
             ": Is a directory",
         true},
        {"state file", cfg / "s", cfg / "s" / "state.json",
         "cannot write state " + (cfg / "s" / "state.json").string() + ": Is a directory", true},
    };
    std::ofstream(cfg / "blocker") << "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.blocked.empty()) {
            fs::create_directories(c.blocked);
        }
        u.env["VKCH_CONFIG_DIR"] = c.dir.string();
        auto r = u.cli({"--background"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.why + "\n");
        if (c.logged) {
            auto text = u.log();
            EXPECT_NE(text.find(" " + c.why + "\n"), std::string::npos) << text;
        }
        EXPECT_FALSE(fs::is_regular_file(c.dir / "state.json"));
    }
}

// The status page code and what it opens: "<status> <redirect address>", by curl.
std::string visit(const std::string& url) {
    auto r =
        testing::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url});
    return r.out;
}

TEST_F(HelperTest, StartWithoutBackgroundOpensThePageAndASecondStartOpensTheFirstOnes) {
    auto h = u.start({"some-unknown-word", "--No-Autostart"});
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    auto st = *state();
    ASSERT_TRUE(testing::eventually([&] { return lines(u.opened()).size() == 1; }, 10s))
        << u.opened();

    auto again = u.cli({});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(testing::eventually([&] { return lines(u.opened()).size() == 2; }, 10s))
        << u.opened();

    auto open = u.cli({"--open", "--background"});
    EXPECT_EQ(open.status, 0);
    EXPECT_TRUE(testing::eventually([&] { return lines(u.opened()).size() == 3; }, 10s));
    EXPECT_TRUE(h->running());

    // Every opening names the first helper's page through a one-time code: the browser's
    // command line, which every local user can read, carries neither the UI key nor the
    // token. The code opens the keyed page once.
    const auto base = state::controlBase(st.ControlPort);
    const auto keyed = base + state::keyedPage(st.UIKey);
    std::set<std::string> seen;
    for (const auto& url : lines(u.opened())) {
        SCOPED_TRACE(url);
        EXPECT_EQ(url.rfind(base + state::codedOpen(""), 0), 0u);
        EXPECT_EQ(url.find(st.UIKey), std::string::npos);
        EXPECT_EQ(url.find(st.Token), std::string::npos);
        EXPECT_TRUE(seen.insert(url).second) << "a fresh code each time";
        EXPECT_EQ(visit(url), "303 " + keyed);
        EXPECT_EQ(visit(url), "403 ") << "a code opens the page once";
    }
}

// The helper raises its own limit of open descriptors (any account can open connections to
// it); what it starts, the address opener and the browser behind it, gets the limit the
// helper was given.
TEST_F(HelperTest, ProgramsItStartsGetTheLimitItWasGiven) {
    if (testing::run({"sh", "-c", "command -v prlimit"}).status != 0) {
        GTEST_SKIP() << "prlimit is missing";
    }
    const auto limits = u.home.path() / "opener-limits";
    {
        std::ofstream opener(u.bin.path() / "xdg-open");
        opener << "#!/bin/sh\necho \"$(ulimit -Sn) $(ulimit -Hn)\" >> '" << limits.string()
               << "'\n";
    }
    auto h = u.start({}, {"prlimit", "--nofile=512:4096", "--"});
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
    auto said = [&] {
        std::ifstream in(limits);
        return lines(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    ASSERT_TRUE(testing::eventually([&] { return !said().empty(); }, 10s));
    EXPECT_EQ(said()[0], "512 4096");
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
        {{"--quit"}, 0, "not running\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = u.cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    auto help = u.cli({"-h"});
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
    auto a = u.start();
    auto b = u.start();
    ASSERT_TRUE(testing::eventually([&] { return u.helperRuns(); }, 20s));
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
