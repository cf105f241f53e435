// Where the helper keeps its files when it has no home: under the runtime directory, never
// through a link or a directory that another account can change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper_process.hpp"

namespace vkch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An account the test does not run as, by number: files only need an owner.
constexpr uid_t otherUid = 65534;

mode_t modeOf(const fs::path& p) {
    struct stat sb {};
    return ::lstat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

// With HOME unset, the files go to $XDG_RUNTIME_DIR/Varnock/ConnectHelper. Another account
// that can write to the runtime directory, or that planted a link on the way, must not get
// the helper's state, key and log written where it chooses, nor a folder of the user's
// closed and filled.
TEST(ConfigDir, NoHomeAndARuntimeDirectoryOthersCanChange) {
    struct Case {
        const char* name;
        mode_t runtimeMode;
        // What is planted at runtime/Varnock (nothing, or a link to the target) or at
        // runtime/Varnock/ConnectHelper (a link to the target).
        enum { nothing, programLink, configLink } plant;
        bool linkOfOther;
        bool runs;
    };
    const Case cases[] = {
        {"open to all, a link of another's for the program's folder", 0777, Case::programLink, true,
         false},
        {"sticky like /tmp, a link of another's for the program's folder", 01777, Case::programLink,
         true, false},
        {"open to all, nothing planted", 0777, Case::nothing, false, false},
        {"the user's own, the config directory a link", 0700, Case::configLink, false, false},
        {"the user's own, nothing planted", 0700, Case::nothing, false, true},
        {"sticky like /tmp, nothing planted", 01777, Case::nothing, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HelperUser u;
        testing::TempDir scratch;
        const auto runtime = scratch.path() / "runtime";
        const auto target = scratch.path() / "target";
        fs::create_directories(runtime);
        fs::create_directories(target);
        ASSERT_EQ(::chmod(runtime.c_str(), c.runtimeMode), 0);
        // A folder of the user's that others may read: a followed link would close it and
        // fill it with secrets.
        ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
        const auto program = runtime / "Varnock";
        const auto config = program / "ConnectHelper";
        fs::path link;
        if (c.plant == Case::programLink) {
            link = program;
        } else if (c.plant == Case::configLink) {
            fs::create_directories(program);
            link = config;
        }
        if (!link.empty()) {
            fs::create_symlink(target, link);
            if (c.linkOfOther) {
                ASSERT_EQ(::lchown(link.c_str(), otherUid, otherUid), 0);
            }
        }

        const std::vector<std::string> argv = {"/usr/bin/env",
                                               "-u",
                                               "HOME",
                                               "-u",
                                               "XDG_CONFIG_HOME",
                                               "-u",
                                               "VKCH_CONFIG_DIR",
                                               "XDG_RUNTIME_DIR=" + runtime.string(),
                                               testing::helperExe().string()};
        if (c.runs) {
            auto args = argv;
            args.push_back("--background");
            testing::Process helper(args, u.env);
            EXPECT_TRUE(testing::eventually([&] { return fs::exists(config / "state.json"); }, 20s))
                << helper.err();
            EXPECT_EQ(modeOf(config), 0700u);
            auto quit = argv;
            quit.push_back("--quit");
            EXPECT_EQ(testing::run(quit, "", u.env).status, 0);
            EXPECT_EQ(helper.wait(20s), 0);
        } else {
            auto args = argv;
            args.push_back("--background");
            auto r = testing::run(args, "", u.env, 30s);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("cannot use config directory"), std::string::npos) << r.err;
        }
        for (const char* name : {"state.json", "local-access-key", "helper.log", "ConnectHelper"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target / name))) << name << " written there";
        }
        EXPECT_EQ(modeOf(target), 0755u) << "the target's mode changed";
    }
}

}  // namespace
}  // namespace vkch
