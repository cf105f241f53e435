/*
 * Starts real processes through startDetached and checks them from outside, with each test run
 * once per DetachMode. Child and test share only files in a temporary directory: the child writes
 * its pid or its arguments there, and the test polls for the file before reading it. A file that
 * is waited for is written under another name and then renamed, so once it exists it is complete.
 * Failed starts are judged by the returned error code alone.
 */
#include "desktop/spawn_posix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.hpp"

namespace vkch::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Tmp {
    fs::path dir;
    Tmp() {
        std::string t = (fs::temp_directory_path() / "vkch-spawn-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of t.
        dir = ::mkdtemp(t.data());
    }
    ~Tmp() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

/// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
    char state = '?';
    long ppid = 0, pgrp = 0, session = 0;
};
std::optional<ProcStat> procStat(long pid) {
    auto s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so only the last
    // one ends it. In "7 (a) b) S 1 7 7" the fields start two characters after that one, at S.
    auto close = s.rfind(')');
    if (s.empty() || close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream in(s.substr(close + 2));
    ProcStat st;
    in >> st.state >> st.ppid >> st.pgrp >> st.session;
    return st;
}

class StartDetached : public ::testing::TestWithParam<DetachMode> {};

TEST_P(StartDetached, ChildRunsInItsOwnSessionOnDevNullAndIsNotLeftAsZombie) {
    if (!fs::exists("/proc/self/stat")) {
        GTEST_SKIP() << "needs /proc";
    }
    Tmp t;
    // A descriptor of ours without close-on-exec must not reach the child.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    auto pidFile = t.dir / "pid";
    auto stopFile = t.dir / "stop";
    // The order matters: the descriptor list is written first and the pid file appears last, so
    // once pidFile exists both can be read. The shell then stays alive until stopFile appears,
    // which keeps its /proc entries there for the checks.
    std::string script = "ls /proc/$$/fd > '" + (t.dir / "fds").string() + "'; echo $$ > '" +
                         (t.dir / "pid.tmp").string() + "'; mv '" + (t.dir / "pid.tmp").string() +
                         "' '" + pidFile.string() + "'; while [ ! -e '" + stopFile.string() +
                         "' ]; do sleep 0.05; done";
    ASSERT_FALSE(startDetached("/bin/sh", {"-c", script}, false, GetParam()));
    ::close(leak[0]);
    ::close(leak[1]);
    ASSERT_TRUE(util::eventually([&] { return fs::exists(pidFile); }, 30s));
    long pid = std::stol(slurp(pidFile));
    auto st = procStat(pid);
    ASSERT_TRUE(st);
    // A session of its own: double-forked it is a member of its parent's new session.
    EXPECT_NE(st->session, static_cast<long>(::getsid(0)));
    EXPECT_NE(st->pgrp, static_cast<long>(::getpgrp()));
    if (GetParam() == DetachMode::spawnSetsid) {
        EXPECT_EQ(st->session, pid);
    }
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << "fd " << fd;
    }
    // ls itself holds one descriptor (3) for the directory it lists; nothing else is open.
    std::istringstream fds(slurp(t.dir / "fds"));
    std::string fd;
    int count = 0;
    while (fds >> fd) {
        ++count;
    }
    // Descriptors 0, 1 and 2 and one more are allowed; both ends of the leaked pipe on top of the
    // first three would make five.
    EXPECT_LE(count, 4) << slurp(t.dir / "fds");

    std::ofstream(stopFile).put('x');
    // Once it ends no zombie of ours stays behind: it is reaped, or it was never our child
    // (whether the adoptive parent reaps it is up to that parent).
    EXPECT_TRUE(util::eventually(
        [&] {
            // A zombie whose parent is this process keeps the condition false until the 30 s run
            // out and the test fails.
            auto s = procStat(pid);
            return !s || (s->state == 'Z' && s->ppid != ::getpid());
        },
        30s));
}

TEST_P(StartDetached, StartFailuresAreReported) {
    Tmp t;
    auto plain = t.dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::string program;
        bool searchPath;
        std::errc want;
    } cases[] = {
        {"missing file", (t.dir / "missing").string(), false, std::errc::no_such_file_or_directory},
        {"not in PATH", "vkch-no-such-program-anywhere", true,
         std::errc::no_such_file_or_directory},
        {"not executable", plain.string(), false, std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ec = startDetached(c.program, {}, c.searchPath, GetParam());
        // Comparing error codes compares the category too: the result has to be in the generic
        // category, and the same number in the system category would not match.
        EXPECT_EQ(ec, std::make_error_code(c.want)) << ec.message();
    }
}

TEST_P(StartDetached, ArgumentsArriveUnchangedWithoutAShell) {
    Tmp t;
    auto out = t.dir / "out";
    std::string tricky =
        "http://127.0.0.1:1/?k=a&b=$(touch " + (t.dir / "pwned").string() + ");`x` 'q' \"d\"";
    // The argument "sh" fills $0, so tricky is $1 and out is $2. Were the arguments parsed by a
    // shell on the way, the touch inside tricky would create the file "pwned".
    ASSERT_FALSE(startDetached(
        "/bin/sh",
        {"-c", "printf '%s' \"$1\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"", "sh", tricky, out.string()},
        false, GetParam()));
    ASSERT_TRUE(util::eventually([&] { return fs::exists(out); }, 30s));
    EXPECT_EQ(slurp(out), tricky);
    EXPECT_FALSE(fs::exists(t.dir / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(Modes, StartDetached,
                         ::testing::Values(DetachMode::spawnSetsid, DetachMode::doubleFork),
                         [](const ::testing::TestParamInfo<DetachMode>& p) {
                             return p.param == DetachMode::spawnSetsid ? "spawnSetsid"
                                                                       : "doubleFork";
                         });

}  // namespace
}  // namespace vkch::desktop
