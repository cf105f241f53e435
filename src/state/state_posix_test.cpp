#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "state/state_test_fixture.hpp"

// What only POSIX systems let a test set up: a directory given away, links in it.
namespace vkch::state {
namespace {

// The config directory holds the control token and the local key. One that another user
// owns is refused: its owner could plant a state file that names their own port, or a key
// of their choosing.
TEST_F(ConfigDirTest, AnotherUsersDirectoryIsRefused) {
    write(statePath(), encodeState(sample()));
    write(localKeyPath(), std::string(48, 'p') + "\n");
    if (::chown(cfg().c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only root can give a directory away";
    }
    EXPECT_EQ(prepareConfigDir().message(), "owned by another user");
    std::string err;
    EXPECT_FALSE(readState(err));
    EXPECT_EQ(err, "owned by another user");
    std::error_code ec;
    EXPECT_FALSE(loadOrCreateLocalKey(ec));
    EXPECT_EQ(ec.message(), "owned by another user");
    EXPECT_TRUE(writeState(sample()));
    EXPECT_EQ(read(localKeyPath()), std::string(48, 'p') + "\n") << "nothing written there";
}

// A directory of the user's own that others may enter is closed, and what others may have
// left in it meanwhile is not taken for the user's: their state file names no helper, their
// key is replaced.
TEST_F(ConfigDirTest, AnOpenDirectoryIsClosedAndOthersFilesInItAreNotTaken) {
    write(statePath(), encodeState(sample()));
    write(localKeyPath(), std::string(48, 'p') + "\n");
    fs::permissions(cfg(), fs::perms(0777));
    const bool asOther = ::chown(statePath().c_str(), 65534, 65534) == 0 &&
                         ::chown(localKeyPath().c_str(), 65534, 65534) == 0;

    EXPECT_FALSE(prepareConfigDir());
    EXPECT_EQ(fs::status(cfg()).permissions() & fs::perms::all, fs::perms(0700));
    if (!asOther) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    std::string err;
    EXPECT_FALSE(readState(err));
    EXPECT_EQ(err, "owned by another user");
    std::error_code ec;
    auto key = loadOrCreateLocalKey(ec);
    ASSERT_TRUE(key) << ec.message();
    EXPECT_NE(*key, std::string(48, 'p'));
    EXPECT_EQ(read(localKeyPath()), *key + "\n");
}

// Names in the directory that someone made into links (to a file of theirs, or one of the
// user's to be overwritten) are replaced, never read or written through.
TEST_F(ConfigDirTest, LinksPlantedInTheDirectoryAreNeverFollowed) {
    ASSERT_FALSE(prepareConfigDir());
    auto outside = dir / "outside";
    write(outside / "key", std::string(48, 'p') + "\n");
    write(outside / "log", "original\n");
    write(outside / "tmp", "original\n");
    auto tmpName = statePath();
    tmpName += ".tmp" + std::to_string(util::processId());
    fs::create_symlink(outside / "key", localKeyPath());
    fs::create_symlink(outside / "log", cfg() / "helper.log");
    fs::create_symlink(outside / "tmp", tmpName);

    std::error_code ec;
    auto key = loadOrCreateLocalKey(ec);
    ASSERT_TRUE(key) << ec.message();
    EXPECT_NE(*key, std::string(48, 'p')) << "a planted key is not taken";
    EXPECT_FALSE(fs::is_symlink(localKeyPath()));
    EXPECT_EQ(read(localKeyPath()), *key + "\n");

    setupLog();
    util::logLine("hello");
    util::logToStderr();
    EXPECT_FALSE(fs::is_symlink(cfg() / "helper.log"));
    EXPECT_NE(read(cfg() / "helper.log").find("hello"), std::string::npos);

    EXPECT_FALSE(writeState(sample()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpName)));

    EXPECT_EQ(read(outside / "key"), std::string(48, 'p') + "\n");
    EXPECT_EQ(read(outside / "log"), "original\n");
    EXPECT_EQ(read(outside / "tmp"), "original\n");
}

// A folder that was open to others before the helper closed it may hold what another account
// left at the log's name: a file of theirs (through which they would read the user's log), a
// named pipe (on which the helper would wait before it serves, or which they read), or a
// second name for a file. Only a regular file of the user's with one name is written to;
// anything else is replaced, and the helper never waits on it.
TEST_F(ConfigDirTest, WhatOthersLeftAtTheLogsNameIsReplacedNotUsed) {
    struct Case {
        const char* name;
        std::function<int(const fs::path&)> plant;  // a descriptor to watch, or -1
    };
    const auto outside = dir / "outside";
    const Case cases[] = {
        {"another account's file they can read",
         [&](const fs::path& log) {
             write(log, "theirs\n");
             if (::chown(log.c_str(), 65534, 65534) != 0) {
                 return -2;
             }
             ::chmod(log.c_str(), 0644);
             return ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
         }},
        {"a named pipe nobody reads",
         [&](const fs::path& log) { return ::mkfifo(log.c_str(), 0666) == 0 ? -1 : -3; }},
        {"a named pipe another account reads",
         [&](const fs::path& log) {
             if (::mkfifo(log.c_str(), 0666) != 0) {
                 return -3;
             }
             return ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         }},
        {"the user's file with a second name elsewhere",
         [&](const fs::path& log) {
             write(outside / "second", "");
             fs::create_hard_link(outside / "second", log);
             return ::open((outside / "second").c_str(), O_RDONLY | O_CLOEXEC);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        ASSERT_FALSE(prepareConfigDir());
        ASSERT_FALSE(util::makePrivateDirs(outside));
        const auto log = cfg() / "helper.log";
        const int watched = c.plant(log);
        if (watched == -2) {
            GTEST_SKIP() << "only root can make files of another user";
        }
        ASSERT_NE(watched, -3) << "mkfifo failed";
        setupLog();
        util::logLine("hello");
        util::logToStderr();
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(read(log).find("hello"), std::string::npos);
        if (watched >= 0) {
            char buf[256];
            const auto n = ::read(watched, buf, sizeof buf);
            EXPECT_TRUE(n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find("hello") ==
                                      std::string::npos)
                << "the user's log reached what another account holds";
            ::close(watched);
        }
    }
}

// The config directory is reached only through directories and links that no account but
// the user's and root's can change, and is itself never a link: otherwise whoever can change
// the way to it chooses where the token, the key and the log are written.
TEST_F(ConfigDirTest, TheWayToTheConfigDirectoryIsTheUsersAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    const fs::path base = dir / "way";
    const uid_t other = 65534;
    const gid_t sharedGroup = 100;
    auto folder = [](const fs::path& p, mode_t mode) {
        fs::create_directories(p);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path config;
        const char* error;  // empty: the directory is fine
    };
    const Case cases[] = {
        {"the directory itself a link to a folder of the user's",
         [&] {
             folder(base / "real", 0755);
             fs::create_symlink(base / "real", base / "cfg");
         },
         base / "cfg", "a symbolic link"},
        {"a link of another account's on the way",
         [&] {
             folder(base / "real", 0755);
             fs::create_symlink(base / "real", base / "theirs");
             ASSERT_EQ(::lchown((base / "theirs").c_str(), other, other), 0);
         },
         base / "theirs" / "cfg", "reached through another user's link"},
        {"a folder everyone can write on the way", [&] { folder(base / "open", 0777); },
         base / "open" / "cfg", "inside a directory other users can change"},
        {"a folder a shared group can write on the way",
         [&] {
             folder(base / "group", 0770);
             ASSERT_EQ(::chown((base / "group").c_str(), 0, sharedGroup), 0);
         },
         base / "group" / "cfg", "inside a directory other users can change"},
        {"a folder whose ACL lets another account write on the way",
         [&] {
             folder(base / "acl", 0755);
             ASSERT_EQ(
                 std::system(("setfacl -m u:65534:rwx '" + (base / "acl").string() + "'").c_str()),
                 0)
                 << "setfacl is missing (Debian package acl)";
         },
         base / "acl" / "cfg", "inside a directory other users can change"},
        {"a folder whose ACL lets a shared group write on the way",
         [&] {
             folder(base / "acl", 0755);
             ASSERT_EQ(
                 std::system(("setfacl -m g:100:rwx '" + (base / "acl").string() + "'").c_str()), 0)
                 << "setfacl is missing (Debian package acl)";
         },
         base / "acl" / "cfg", "inside a directory other users can change"},
        {"a folder of another account's on the way",
         [&] {
             folder(base / "theirs", 0755);
             ASSERT_EQ(::chown((base / "theirs").c_str(), other, other), 0);
         },
         base / "theirs" / "cfg", "inside a directory other users can change"},
        {"a file on the way", [&] { std::ofstream(base / "file") << "x"; }, base / "file" / "cfg",
         "Not a directory"},
        {"a sticky folder everyone can write, like /tmp", [&] { folder(base / "tmp", 01777); },
         base / "tmp" / "cfg", ""},
        {"a link of the user's own on the way",
         [&] {
             folder(base / "dotfiles", 0700);
             fs::create_symlink(base / "dotfiles", base / "config");
         },
         base / "config" / "Varnock" / "cfg", ""},
        {"a relative link of the user's own on the way",
         [&] {
             folder(base / "a" / "real", 0700);
             fs::create_symlink("../a/real", base / "a" / "rel");
         },
         base / "a" / "rel" / "cfg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        folder(base, 0700);
        c.plant();
        util::setEnv("VKCH_CONFIG_DIR", c.config.string());
        auto ec = prepareConfigDir();
        EXPECT_EQ(ec ? ec.message() : "", c.error);
        std::string err;
        if (*c.error != '\0') {
            EXPECT_TRUE(writeState(sample()));
            EXPECT_FALSE(readState(err));
            EXPECT_EQ(err, c.error);
            EXPECT_FALSE(fs::exists(base / "real" / "state.json"));
            EXPECT_FALSE(fs::exists(base / "open" / "cfg"));
            if (fs::exists(base / "real")) {
                EXPECT_EQ(fs::status(base / "real").permissions(), fs::perms(0755));
            }
        } else {
            ASSERT_FALSE(writeState(sample()));
            EXPECT_TRUE(readState(err)) << err;
            EXPECT_EQ(fs::status(c.config).permissions(), fs::perms(0700));
        }
    }
}

}  // namespace
}  // namespace vkch::state
