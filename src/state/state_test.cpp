#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state/state.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"

namespace vkch::state {
namespace {
namespace fs = std::filesystem;

// A private config directory for one test, through VKCH_CONFIG_DIR.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vkch-state-test-" + std::to_string(util::processId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        oldEnv = util::getEnv("VKCH_CONFIG_DIR");
        util::setEnv("VKCH_CONFIG_DIR", (dir / "sub" / "cfg").string());
    }
    void TearDown() override {
        util::setEnv("VKCH_CONFIG_DIR", oldEnv);
        util::logToStderr();
        fs::remove_all(dir);
    }
    fs::path cfg() const { return dir / "sub" / "cfg"; }
    static std::string read(const fs::path& p) {
        std::error_code ec;
        return util::readFile(p, ec).value_or("<missing>");
    }
    static void write(const fs::path& p, const std::string& data) {
        ASSERT_FALSE(util::makePrivateDirs(p.parent_path()));
        std::ofstream(p, std::ios::binary) << data;
    }

    fs::path dir;
    std::optional<std::string> oldEnv;
};

State sample() {
    return State{"1.0.1",      812, 17890, 40123, std::string(64, 'a'), std::string(32, 'b'),
                 1700000000123};
}

TEST(StateFile, EncodesSevenKeysInOrderWithoutTrailingNewline) {
    EXPECT_EQ(encodeState(sample()),
              "{\n"
              "  \"version\": \"1.0.1\",\n"
              "  \"pid\": 812,\n"
              "  \"proxyPort\": 17890,\n"
              "  \"controlPort\": 40123,\n"
              "  \"token\": \"" +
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

TEST_F(ConfigDirTest, LogRotatesOnlyAboveOneMebibyte) {
    auto log = cfg() / "helper.log";
    auto old = cfg() / "helper.log.1";
    struct Case {
        std::uintmax_t size;
        bool rotated;
    } cases[] = {{1048576, false}, {1048577, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::remove_all(cfg());
        write(old, "older generation\n");
        write(log, std::string(c.size, 'x'));
        setupLog();
        util::logLine("hello");
        util::logToStderr();
        auto text = read(log);
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(old), c.size);
            EXPECT_EQ(text.size(), 20u + 6u) << text;
        } else {
            EXPECT_EQ(read(old), "older generation\n");
            EXPECT_EQ(text.size(), c.size + 26u);
        }
        EXPECT_EQ(text.substr(text.size() - 6), "hello\n");
    }
}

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
