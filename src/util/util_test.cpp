#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vkch::util {
namespace {

// A reader of the old file (another program of the user's, an editor) may hold it open
// without letting it be deleted; the new one must still take its place once it lets go.
TEST(Files, APrivateFileIsReplacedWhileAReaderHoldsTheOldOne) {
    auto dir =
        std::filesystem::temp_directory_path() / ("vkch-util-test-" + std::to_string(processId()));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(makePrivateDirs(dir));
    auto file = dir / "state.json";
    ASSERT_FALSE(writePrivateFile(file, "old"));
    std::error_code ec;
    {
        std::ifstream reader(file, std::ios::binary);
        ASSERT_TRUE(reader);
        std::thread letGo([&reader] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            reader.close();
        });
        EXPECT_FALSE(writePrivateFile(file, "new"));
        letGo.join();
    }
    EXPECT_EQ(readFile(file, ec).value_or("<unreadable>"), "new");
    std::filesystem::remove_all(dir);
}

TEST(Text, TrimSpaceRemovesAsciiWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"none", "abc", "abc"},         {"both ends", " \t\r\n\v\fab c\n", "ab c"},
        {"only space", " \t \n", ""},   {"empty", "", ""},
        {"inner kept", "a  b", "a  b"}, {"non-ascii kept", "\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
    EXPECT_EQ(toLower("SoCkS5-\xc3\x84"), "socks5-\xc3\x84");
}

TEST(Base64, RoundTripsAndRejectsMalformedInput) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"vkconnect:key", "dmtjb25uZWN0OmtleQ=="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), c.plain);
    }
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm 9", "=Zm9", "Zg==Zg=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(bad).has_value());
    }
}

TEST(Log, LineFormatHasLocalStampAndOneNewline) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 18;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    EXPECT_EQ(formatLogLine(t, "stopped"), "2024/03/07 18:05:09 stopped\n");
    EXPECT_EQ(formatLogLine(t, "done\n"), "2024/03/07 18:05:09 done\n");
}

// A minute lets perMinute lines through; the next minute begins with the first line after
// it ended, and that line learns how many the minute before held back, once.
TEST(Log, LineBudgetCapsEachMinuteAndReportsWhatItHeldBack) {
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Step {
        milliseconds at;
        bool taken;
        std::uint64_t held;
    };
    const Step steps[] = {
        {milliseconds(0), true, 0},       {milliseconds(1), true, 0},
        {milliseconds(2), true, 0},       {milliseconds(3), false, 0},
        {milliseconds(59999), false, 0},  {milliseconds(60000), true, 2},
        {milliseconds(60001), true, 0},   {milliseconds(200000), true, 0},
        {milliseconds(200001), true, 0},  {milliseconds(200002), true, 0},
        {milliseconds(200003), false, 0}, {milliseconds(200004), false, 0},
        {milliseconds(200005), false, 0}, {milliseconds(400000), true, 3},
    };
    LineBudget budget(3);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        std::uint64_t held = 99;
        EXPECT_EQ(budget.take(t0 + s.at, held), s.taken);
        EXPECT_EQ(held, s.held);
    }
}

std::string wholeFile(const std::filesystem::path& p) {
    std::error_code ec;
    return readFile(p, ec).value_or("");
}

// A rotation that cannot rename (here a directory holds the older generation's name) keeps
// every line in the file in use, and is tried again once that has grown by another limit.
TEST(Log, AFailedRotationLosesNothingAndIsTriedAgainLater) {
    auto dir =
        std::filesystem::temp_directory_path() / ("vkch-log-test-" + std::to_string(processId()));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(makePrivateDirs(dir / "helper.log.1"));
    std::ofstream(dir / "helper.log.1" / "keep") << "x";
    ASSERT_TRUE(logToRotatingFile(dir / "helper.log", 1000));
    const std::string msg(79, 'm');  // lines of 100 bytes with the stamp and newline
    for (int i = 0; i < 15; ++i) {
        logLine(msg);
    }
    EXPECT_EQ(wholeFile(dir / "helper.log").size(), 1500u);
    // The try at 1100 bytes failed; the next comes past 2100.
    std::filesystem::remove_all(dir / "helper.log.1");
    for (int i = 0; i < 6; ++i) {
        logLine(msg);
    }
    EXPECT_EQ(wholeFile(dir / "helper.log").size(), 2100u);
    logLine(msg);
    logToStderr();
    EXPECT_EQ(wholeFile(dir / "helper.log.1").size(), 2200u);
    EXPECT_EQ(wholeFile(dir / "helper.log").size(), 0u);
    std::filesystem::remove_all(dir);
}

// The lines of the program's own life are never held back, however many others came first,
// nor do they use up the others' minute; the log then says how many it dropped.
TEST(Log, LifecycleLinesAreNeverHeldBack) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vkch-log-life-test-" + std::to_string(processId()));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(makePrivateDirs(dir));
    ASSERT_TRUE(logToRotatingFile(dir / "helper.log", 1 << 20));
    logLifecycle("started");
    for (unsigned i = 0; i < logLinesPerMinute + 50; ++i) {
        logLine("noise");
    }
    logLifecycle("cannot write state: disk full");
    logLifecycle("stopped");
    logToStderr();
    std::vector<std::string> all;
    std::istringstream in(wholeFile(dir / "helper.log"));
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(all.size(), logLinesPerMinute + 4);
    EXPECT_EQ(all.front().substr(20), "started");
    auto noise = std::count_if(all.begin(), all.end(),
                               [](const std::string& l) { return l.substr(20) == "noise"; });
    EXPECT_EQ(noise, logLinesPerMinute);
    EXPECT_EQ(all[all.size() - 3].substr(20), "log: 50 lines held back");
    EXPECT_EQ(all[all.size() - 2].substr(20), "cannot write state: disk full");
    EXPECT_EQ(all.back().substr(20), "stopped");
}

}  // namespace
}  // namespace vkch::util
