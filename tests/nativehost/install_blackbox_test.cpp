#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host_rig.hpp"

namespace vkch::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path manifestIn(const fs::path& config, const char* browser) {
    return config / browser / "NativeMessagingHosts" / "com.varnock.connect_helper.json";
}

std::string expectedManifest(const fs::path& host) {
    return "{\n"
           "  \"allowed_origins\": [\n"
           "    \"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/\"\n"
           "  ],\n"
           "  \"description\": \"Varnock Connect Helper\",\n"
           "  \"name\": \"com.varnock.connect_helper\",\n"
           "  \"path\": " +
           json(host.string()).dump() +
           ",\n"
           "  \"type\": \"stdio\"\n"
           "}\n";
}

TEST(InstallLinux, InstallReinstallUninstall) {
    HelperUser u;
    auto dir = helperExe().parent_path();
    auto entry = u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop";
    // Two of the four browsers have run for this user; the other two never did.
    const char* present[] = {"google-chrome", "BraveSoftware/Brave-Browser"};
    const char* absent[] = {"microsoft-edge", "chromium"};
    for (const char* b : present) {
        fs::create_directories(u.xdgConfig() / b);
    }

    auto r = u.cli({"--install"}, "", 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "installed: Varnock Connect Helper v1.0.1\n");
    for (const char* b : present) {
        SCOPED_TRACE(b);
        auto m = manifestIn(u.xdgConfig(), b);
        // The program names itself: the browser's origin argument makes a run the host.
        EXPECT_EQ(slurp(m), expectedManifest(dir / "VarnockConnectHelper"));
        EXPECT_EQ(fs::status(m).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
        // A folder we create inside the browser's profile folder is as private as it.
        EXPECT_EQ(fs::status(m.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    for (const char* b : absent) {
        EXPECT_FALSE(fs::exists(u.xdgConfig() / b)) << b << " was created for a browser never run";
    }
    EXPECT_EQ(slurp(entry),
              "[Desktop Entry]\nType=Application\nName=Varnock Connect Helper\n"
              "TryExec=" +
                  (dir / "VarnockConnectHelper").string() + "\nExec=\"" +
                  (dir / "VarnockConnectHelper").string() +
                  "\" --background\nTerminal=false\nNoDisplay=true\n");
    auto v = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // Install returns once its helper answers.
    EXPECT_TRUE(u.helperRuns()) << "no helper answers right after install";
    auto firstPid = u.state().value_or(json::object()).value("pid", 0);

    // Again, without start-on-login: the entry goes, the helper is replaced.
    r = u.cli({"--install", "--no-autostart"}, "", 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(manifestIn(u.xdgConfig(), "google-chrome")));
    auto st = u.state();
    EXPECT_TRUE(st && st->value("pid", 0) != firstPid && u.helperRuns());

    r = u.cli({"--uninstall"}, "", 90s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "uninstalled: Varnock Connect Helper\n");
    EXPECT_EQ(r.err, "");
    for (const char* b : present) {
        EXPECT_FALSE(fs::exists(manifestIn(u.xdgConfig(), b))) << b;
        // Only what install wrote goes: the browser's own folder stays.
        EXPECT_TRUE(fs::is_directory(u.xdgConfig() / b)) << b;
    }
    for (const char* b : absent) {
        EXPECT_FALSE(fs::exists(u.xdgConfig() / b)) << b;
    }
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(u.helperRuns());
    EXPECT_FALSE(fs::exists(u.cfg.path() / "state.json"));
}

// Failures name the step and the path, so the user knows what to fix.
TEST(InstallLinux, FailuresNameTheStepAndThePath) {
    HelperUser u;
    fs::create_directories(u.xdgConfig() / "chromium");
    // A file where the manifest folder belongs: even root cannot write the manifest there.
    std::ofstream(u.xdgConfig() / "chromium" / "NativeMessagingHosts") << "in the way\n";
    auto r = u.cli({"--install"}, "", 90s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install failed: cannot write the native-messaging manifest " +
                         manifestIn(u.xdgConfig(), "chromium").string() + ": Not a directory\n");
    EXPECT_FALSE(fs::exists(u.xdgConfig() / "autostart")) << "install went on past the failure";

    // A folder where a manifest belongs cannot be removed as a file: uninstall says so and
    // still does the rest.
    fs::create_directories(u.xdgConfig() / "google-chrome" / "NativeMessagingHosts" /
                           "com.varnock.connect_helper.json");
    fs::create_directories(u.xdgConfig() / "autostart");
    std::ofstream(u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop")
        << "[Desktop Entry]\n";
    r = u.cli({"--uninstall"}, "", 90s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "uninstalled: Varnock Connect Helper\n");
    EXPECT_EQ(r.err, "uninstall: cannot remove the native-messaging manifest " +
                         manifestIn(u.xdgConfig(), "google-chrome").string() +
                         ": Is a directory\n");
    EXPECT_FALSE(fs::exists(u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop"));
}

// Whether the process has ended (a zombie nobody reaped has ended too).
bool gone(int pid) {
    auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// Another user's helper, running: the fixed proxy port is then taken (by it, or by whatever
// kept it from that one), so a helper that starts waits out the start-up race first, for
// the better part of a second without a state file, as a start on a slow machine does.
std::unique_ptr<HelperUser> slowStarts() {
    auto other = std::make_unique<HelperUser>();
    other->cli({"--install", "--no-autostart"}, "", 90s);
    EXPECT_TRUE(eventually([&] { return other->helperRuns(); }, 30s));
    return other;
}

// Each uninstall right after an install stops the helper that install started, also when
// it starts slowly: install returns only once it answers, so it is found and asked to quit.
TEST(InstallLinux, UninstallRightAfterInstallLeavesNoHelper) {
    auto other = slowStarts();
    HelperUser u;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto r = u.cli({"--install", "--no-autostart"}, "", 90s);
        ASSERT_EQ(r.status, 0) << r.err;
        auto status = u.cli({"--status"});
        EXPECT_EQ(status.status, 0) << status.out;
        auto pid = u.state().value_or(json::object()).value("pid", 0);
        ASSERT_NE(pid, 0);
        r = u.cli({"--uninstall"}, "", 90s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s)) << "helper " << pid << " runs on";
        EXPECT_FALSE(fs::exists(u.cfg.path() / "state.json"));
        EXPECT_EQ(u.cli({"--status"}).status, 3);
    }
}

// A helper still starting has no state file and answers nothing yet; uninstall stops it all
// the same.
TEST(InstallLinux, UninstallStopsAHelperStillStarting) {
    auto other = slowStarts();
    HelperUser u;
    auto starting = u.start();
    // Its log exists once it has begun to start; its state file once it has finished.
    ASSERT_TRUE(eventually([&] { return fs::exists(u.cfg.path() / "helper.log"); }, 20s));
    if (fs::exists(u.cfg.path() / "state.json")) {
        GTEST_SKIP() << "the helper had started before uninstall could run";
    }
    auto r = u.cli({"--uninstall"}, "", 90s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(starting->wait(20s), 0) << "the helper that was starting runs on";
    EXPECT_FALSE(fs::exists(u.cfg.path() / "state.json"));
    EXPECT_TRUE(other->helperRuns()) << "another user's helper was stopped";
}

TEST(InstallLinux, UninstallWithNothingInstalled) {
    HelperUser u;
    auto r = u.cli({"--uninstall"}, "", 60s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "uninstalled: Varnock Connect Helper\n");
}

// Installed from a copy with an awkward directory name and another file name: the entries
// name that very file, quoted so the desktop reads them back, and it is what starts.
TEST(InstallLinux, RenamedCopyInAnAwkwardDirectory) {
    HelperUser u;
    TempDir t;
    auto dir = t.path() / "my apps $HOME `x` \"q\" 100%";
    fs::create_directories(dir);
    auto renamed = dir / "renamed-helper";
    fs::copy_file(helperExe(), renamed);

    fs::create_directories(u.xdgConfig() / "google-chrome");
    auto r = run({renamed.string(), "--install"}, "", u.env, 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(manifestIn(u.xdgConfig(), "google-chrome")), expectedManifest(renamed));
    auto entry = u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop";
    auto text = slurp(entry);
    EXPECT_NE(text.find(R"(Exec="/)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(my apps \\$HOME \\`x\\` \\"q\\" 100%%/renamed-helper" --background)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=" + renamed.string() + "\n"), std::string::npos) << text;
    auto v = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    ASSERT_TRUE(u.helperRuns());
    auto pid = u.state().value_or(json::object()).value("pid", 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), renamed);
}

// A config folder that was open to others may hold what another account left at the lock's
// name: a file of theirs that they keep locked (a helper would seem to run that never
// answers) or a named pipe (on which install and uninstall would wait forever). Install and
// uninstall check and close the folder as the helper does, and such a file stops nothing.
TEST(InstallLinux, FilesAnotherAccountLeftInTheConfigFolderStopNothing) {
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    const passwd* pw = ::getpwnam(other.name.c_str());
    ASSERT_NE(pw, nullptr);
    struct Case {
        const char* name;
        std::function<int(const fs::path&)> plant;  // a descriptor to close at the end, or -1
    };
    const Case cases[] = {
        {"a file of theirs they keep locked",
         [&](const fs::path& lock) {
             std::ofstream(lock) << "";
             EXPECT_EQ(::chown(lock.c_str(), pw->pw_uid, pw->pw_gid), 0);
             int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         }},
        {"a named pipe",
         [&](const fs::path& lock) {
             EXPECT_EQ(::mkfifo(lock.c_str(), 0666), 0);
             EXPECT_EQ(::chown(lock.c_str(), pw->pw_uid, pw->pw_gid), 0);
             return -1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperUser u;
        const auto cfg = u.cfg.path();
        fs::permissions(cfg, fs::perms(0777));
        const int held = c.plant(cfg / "helper.lock");

        auto r = u.cli({"--uninstall"}, "", 30s);
        EXPECT_FALSE(r.timedOut) << "uninstall waits on another account's file";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all, fs::perms::owner_all);

        fs::permissions(cfg, fs::perms(0777));
        r = u.cli({"--install", "--no-autostart"}, "", 60s);
        EXPECT_FALSE(r.timedOut) << "install waits on another account's file";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(u.helperRuns());
        struct stat st {};
        ASSERT_EQ(::lstat((cfg / "helper.lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid());
        r = u.cli({"--uninstall"}, "", 30s);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(u.helperRuns());
        if (held >= 0) {
            ::close(held);
        }
    }
}

// A copy run from a folder that others share names and starts only itself, never a file
// another account put beside it under the names the program once used; and one in a folder
// others can change (or through an ACL that lets them) is not registered at all, and the
// refusal says which folder and why.
TEST(InstallLinux, OnlyTheProgramsOwnFileFromAPlaceNoOtherAccountCanChange) {
    OtherAccount other;
    if (!other.made) {
        GTEST_SKIP() << other.why;
    }
    const passwd* pw = ::getpwnam(other.name.c_str());
    ASSERT_NE(pw, nullptr);
    HelperUser u;
    TempDir t;
    fs::create_directories(u.xdgConfig() / "google-chrome");
    auto manifest = manifestIn(u.xdgConfig(), "google-chrome");
    auto entry = u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop";

    // A sticky folder everyone may add to, like /tmp: the other account's files under the
    // fixed names would run as the user if anything named them.
    auto shared = t.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    auto marker = shared / "ran-as-the-user";
    for (const char* name : {"VarnockConnectHelper", "vkchelper-host"}) {
        auto planted = shared / name;
        std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        fs::permissions(planted, fs::perms(0755));
        ASSERT_EQ(::chown(planted.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    auto mine = shared / "my-copy";
    fs::copy_file(helperExe(), mine);
    auto r = run({mine.string(), "--install"}, "", u.env, 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(manifest), expectedManifest(mine));
    EXPECT_NE(slurp(entry).find("Exec=\"" + mine.string() + "\" --background"), std::string::npos);
    ASSERT_TRUE(u.helperRuns());
    auto pid = u.state().value_or(json::object()).value("pid", 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), mine);
    EXPECT_EQ(replyOf(runHost(u, frameOf(R"({"cmd":"status"})"), {}, mine))["ok"], true);
    EXPECT_FALSE(fs::exists(marker)) << "another account's file ran as the user";
    r = u.cli({"--uninstall"}, "", 90s);
    ASSERT_EQ(r.status, 0) << r.err;

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> open;
    };
    const Case cases[] = {
        {"a folder everyone can write",
         [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); }},
        {"a folder whose ACL lets another account write",
         [&](const fs::path& d) {
             ASSERT_EQ(run({"setfacl", "-m", "u:" + other.name + ":rwx", d.string()}).status, 0)
                 << "setfacl is missing (Debian package acl)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = t.path() / "open";
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto copy = dir / "VarnockConnectHelper";
        fs::copy_file(helperExe(), copy);
        c.open(dir);
        r = run({copy.string(), "--install"}, "", u.env, 90s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "install failed: cannot register " + copy.string() +
                             ": inside a directory other users can change (" + dir.string() +
                             ")\n");
        EXPECT_FALSE(fs::exists(manifest)) << "registered from a folder others can change";
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_FALSE(u.helperRuns());
    }
}

}  // namespace
}  // namespace vkch::testing
