/*
 * Each test gets a path built from the process id and its own name, and VKCH_CONFIG_DIR points two
 * levels below it. SetUp creates none of these directories, so a test starts without a config
 * directory until write() or the code under test makes one.
 */
#pragma once

// The state module's test fixture: a private config directory for one test.

#include <gtest/gtest.h>
#include "util/version.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "scoped_env.hpp"
#include "state/state.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"

namespace vkch::state {
namespace fs = std::filesystem;

// A private config directory for one test, through VKCH_CONFIG_DIR.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vkch-state-test-" + std::to_string(util::processId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier run that had the same process id.
        fs::remove_all(dir);
        configEnv.emplace("VKCH_CONFIG_DIR", (dir / "sub" / "cfg").string());
    }
    void TearDown() override {
        configEnv.reset();
        util::logToStderr();
        fs::remove_all(dir);
    }
    fs::path cfg() const { return dir / "sub" / "cfg"; }
    static std::string read(const fs::path& p) {
        std::error_code ec;
        // The error code is dropped; the marker tells an unreadable file from an empty one.
        return util::readFile(p, ec).value_or("<missing>");
    }
    static void write(const fs::path& p, const std::string& data) {
        // A failed assertion here returns from write() only; the calling test runs on.
        ASSERT_FALSE(util::makePrivateDirs(p.parent_path()));
        std::ofstream(p, std::ios::binary) << data;
    }

    fs::path dir;
    std::optional<testing::ScopedEnv> configEnv;
};

inline State sample() {
    return State{std::string(vkch::version), 812,          17890, 40123, std::string(64, 'a'),
                 std::string(32, 'b'),       1700000000123};
}

}  // namespace vkch::state
