#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vkch::state
