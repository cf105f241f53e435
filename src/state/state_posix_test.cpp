#include <unistd.h>

#include <gtest/gtest.h>

#include "state/state_test_fixture.hpp"

// What only POSIX systems let a test set up: a directory given away, links in it.
namespace vkch::state {
namespace {

// The config directory holds the control token and the local key. One that another user
// owns, or may enter, is refused: whoever can write there can plant a state file that names
// their own port, or a key of their choosing.
TEST_F(ConfigDirTest, ADirectoryOthersCanUseIsRefused) {
    struct Case {
        const char* name;
        fs::perms perms;
        bool otherOwner;
        std::string reason;
    };
    const Case cases[] = {
        {"open to the group", fs::perms(0750), false, "open to other users"},
        {"open to everyone", fs::perms(0777), false, "open to other users"},
        {"another user's", fs::perms(0700), true, "owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cfg());
        write(statePath(), encodeState(sample()));
        write(localKeyPath(), std::string(48, 'p') + "\n");
        fs::permissions(cfg(), c.perms);
        if (c.otherOwner && ::chown(cfg().c_str(), 65534, 65534) != 0) {
            continue;  // only root can give a directory away
        }
        auto ec = prepareConfigDir();
        EXPECT_EQ(ec.message(), c.reason);
        std::string err;
        EXPECT_FALSE(readState(err));
        EXPECT_EQ(err, c.reason);
        std::error_code kec;
        EXPECT_FALSE(loadOrCreateLocalKey(kec));
        EXPECT_EQ(kec.message(), c.reason);
        EXPECT_TRUE(writeState(sample()));
        EXPECT_EQ(read(localKeyPath()), std::string(48, 'p') + "\n") << "nothing written there";
    }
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
