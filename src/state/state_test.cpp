#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state/state.hpp"
#include "state/state_test_fixture.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"

namespace vkch::state {
namespace {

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

}  // namespace
}  // namespace vkch::state
