/*
 * Checks the history's rings by calling them directly with made-up times, so hours pass without a
 * timer or a sleep. Each test builds its own history at t0, reports events and running totals in
 * time order, and compares a view with values worked out by hand. Times are seconds after t0, and
 * the wall clock is derived from the same number, so the expected timestamps are exact. Series
 * show closed seconds only, which is why some tests close before viewing, while failures and waits
 * can be read without it.
 */
#include "localproxy/history.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vkch::localproxy {
namespace {

using namespace std::chrono_literals;
using upstream::ErrorCode;
using upstream::UpstreamError;
using V = std::vector<std::int64_t>;

// Well away from the clock's epoch, so a second counted from the epoch instead of from the start
// would come out different.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// A whole number lands exactly on a boundary, so at(1) is already in second 1 and closing there
// closes second 0.
Clock::time_point at(double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Wall clock in step with the steady one: second s ends at 1'000'000 + s * 1000 ms.
std::int64_t wall(double seconds) { return 1'000'000 + static_cast<std::int64_t>(seconds * 1000); }

TEST(History, EachSecondGetsItsBytesAndItsOpenCount) {
    History h(t0);
    EXPECT_TRUE(h.close(at(0.5), 0, 0, 0)) << "nothing to close yet: keep ticking";
    EXPECT_TRUE(h.close(at(1.01), 100, 1000, 2));
    // Closes second 1 with the difference of the totals: 150 - 100 = 50 up, and nothing down.
    EXPECT_TRUE(h.close(at(2.02), 150, 1000, 2));
    // A late close: the second in between keeps the open count, the bytes go to the last.
    EXPECT_TRUE(h.close(at(4.5), 450, 4000, 1));
    EXPECT_FALSE(h.close(at(5.1), 450, 4000, 0)) << "a second with nothing in it";

    // The view is 200 ms into second 5, which is still open, so there are five entries and the end
    // is 1'005'200 - 200 = 1'005'000 ms.
    auto v = h.view(at(5.2), wall(5.2));
    EXPECT_EQ(v.bytesUp, (V{100, 50, 0, 300, 0}));
    EXPECT_EQ(v.bytesDown, (V{1000, 0, 0, 3000, 0}));
    EXPECT_EQ(v.open, (V{2, 2, 2, 1, 0}));
    EXPECT_EQ(v.opened, (V{0, 0, 0, 0, 0}));
    EXPECT_EQ(v.end, wall(5));
    EXPECT_EQ(v.span, 300);
}

TEST(History, SeriesNeverGrowPastTheSpan) {
    History h(t0);
    h.close(at(1), 10, 10, 1);
    // Ten bytes a second for 700 seconds, more than twice around the ring, so old slots must be
    // emptied before they are used again.
    for (int s = 2; s <= 700; ++s) {
        h.close(at(s), 10 * s, 10 * s, 1);
    }
    // Seconds 400 to 699 are in the view.
    auto v = h.view(at(700.5), wall(700.5));
    ASSERT_EQ(v.bytesUp.size(), History::span);
    for (auto* series : {&v.bytesDown, &v.open, &v.opened, &v.failed}) {
        EXPECT_EQ(series->size(), History::span);
    }
    EXPECT_EQ(v.bytesUp.back(), 10);
    // A long quiet spell: only the seconds still in reach are filled, all of them empty but
    // the last, which gets what moved meanwhile.
    h.close(at(100000.5), 7010, 7000, 0);
    // Now the view runs from second 99700 to 99999, and 7010 - 7000 gives the last one its 10
    // bytes.
    v = h.view(at(100000.6), wall(100000.6));
    ASSERT_EQ(v.bytesUp.size(), History::span);
    EXPECT_EQ(v.bytesUp.back(), 10);
    EXPECT_EQ(v.bytesUp.front(), 0);
    EXPECT_EQ(v.open.front(), 1) << "the open count of the last close, until the next";
}

TEST(History, NewTunnelsAndFailuresLandInTheirSecond) {
    History h(t0);
    h.opened(at(0.2), 5ms);
    // Counts as opened but adds no wait, hence two opened and one wait below.
    h.opened(at(0.7), std::nullopt);
    h.failed(at(1.5), wall(1.5), {ErrorCode::timeout, "upstream proxy did not answer"});
    // The totals are all zero, so only the counts already in the slots can make this true.
    EXPECT_TRUE(h.close(at(2.1), 0, 0, 0)) << "a tunnel opened: something happened";
    auto v = h.view(at(2.1), wall(2.1));
    EXPECT_EQ(v.opened, (V{2, 0}));
    EXPECT_EQ(v.failed, (V{0, 1}));
    EXPECT_EQ(v.waits, 1);
}

TEST(History, FailuresOfTheSpanGroupedByCodeLatestFirst) {
    History h(t0);
    // Built by the upstream code from a SOCKS5 reply code, so the test also relies on the error
    // code and text it gives for 5.
    const UpstreamError refused = upstream::socksTargetError(5);
    h.failed(at(10), wall(10),
             {ErrorCode::auth, "upstream SOCKS5 proxy rejected the username or password"});
    h.failed(at(20), wall(20), {ErrorCode::unreachable, "cannot reach upstream proxy"});
    h.failed(at(30), wall(30),
             {ErrorCode::auth, "upstream SOCKS5 proxy requires a username and password"});

    // Every failure of a code counts, and its latest message is the one shown.
    auto v = h.view(at(31), wall(31));
    // Nothing has been closed yet: failures are counted straight from the slots, whether their
    // second is closed or not.
    ASSERT_EQ(v.failures.size(), 2u);
    EXPECT_EQ(v.failures[0].code, ErrorCode::auth);
    EXPECT_EQ(v.failures[0].count, 2);
    EXPECT_EQ(v.failures[0].message, "upstream SOCKS5 proxy requires a username and password");
    EXPECT_EQ(v.failures[0].lastAt, wall(30));
    EXPECT_EQ(v.failures[1].code, ErrorCode::unreachable);

    h.failed(at(400), wall(400), refused);
    h.failed(at(401), wall(401), {ErrorCode::unreachable, "upstream closed the connection"});
    h.failed(at(402.5), wall(402.5), refused);
    // At 405 s the window reaches back to 105 s: the auth failures are gone, and the second
    // still open counts.
    h.close(at(405), 0, 0, 0);
    // Reported after the close, so it sits in the open second 405 and makes the third of its code,
    // after those at 400 and 402.5 s. Being the latest, it also puts that code first.
    h.failed(at(405.1), wall(405.1), refused);
    v = h.view(at(405.2), wall(405.2));
    ASSERT_EQ(v.failures.size(), 2u);
    EXPECT_EQ(v.failures[0].code, ErrorCode::target);
    EXPECT_EQ(v.failures[0].count, 3);
    EXPECT_EQ(v.failures[0].message, "upstream: connection refused by target");
    EXPECT_EQ(v.failures[0].lastAt, wall(405.1));
    EXPECT_EQ(v.failures[1].code, ErrorCode::unreachable);
    EXPECT_EQ(v.failures[1].count, 1) << "the one at 20 s is out of the window";
    EXPECT_EQ(v.failures[1].message, "upstream closed the connection");
}

TEST(History, MedianWaitOfTheLastMinute) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> waits;  // (second, milliseconds)
        double now;
        std::optional<std::int64_t> median;  // microseconds
        std::int64_t count;
    };
    // The window includes its oldest second: at 100 s it starts at second 40, so the waits of 10
    // and 20 ms count and the one at 1 s does not, giving 15 ms. At 200 s it starts at 140 and
    // nothing is left, so there is no median at all, rather than one of 0.
    const Case cases[] = {
        {"none", {}, 10, std::nullopt, 0},
        {"one", {{1, 40}}, 10, 40'000, 1},
        {"odd count", {{1, 40}, {2, 10}, {3, 900}}, 10, 40'000, 3},
        {"even count: the mean of the middle two",
         {{1, 40}, {2, 10}, {3, 900}, {4, 20}},
         10,
         30'000,
         4},
        {"older than a minute left out", {{1, 900}, {50, 10}, {70, 20}}, 100, 15'000, 2},
        {"all too old", {{1, 900}}, 200, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh history for each case, or the waits of earlier cases would enter the median.
        History h(t0);
        for (auto [s, ms] : c.waits) {
            h.opened(at(s), std::chrono::milliseconds(ms));
        }
        auto v = h.view(at(c.now), wall(c.now));
        EXPECT_EQ(v.waitMedianMicros, c.median);
        EXPECT_EQ(v.waits, c.count);
        EXPECT_EQ(v.waitSpan, 60);
    }
}

TEST(History, WaitsKeptAreBounded) {
    History h(t0);
    // 612 waits for 512 places: the last hundred go round to places 0 to 99, where the slow ones
    // were. All fall in one second, so age removes none of them.
    for (std::size_t i = 0; i < History::waitsKept + 100; ++i) {
        // The oldest hundred are slow; they are the ones overwritten.
        h.opened(at(1), std::chrono::milliseconds(i < 100 ? 5000 : 10));
    }
    auto v = h.view(at(2), wall(2));
    EXPECT_EQ(v.waits, static_cast<std::int64_t>(History::waitsKept));
    EXPECT_EQ(v.waitMedianMicros, 10'000);
}

TEST(History, ResetForgetsEverythingBefore) {
    History h(t0);
    h.close(at(1), 100, 100, 3);
    h.opened(at(1.5), 20ms);
    h.failed(at(1.5), wall(1.5), {ErrorCode::timeout, "upstream proxy did not answer"});
    h.close(at(2), 200, 200, 3);
    // The reset falls in second 2, which becomes both the first second and the next to close, so
    // the view just after it has no entries.
    h.reset(at(2.5), 200, 200);

    auto v = h.view(at(2.6), wall(2.6));
    EXPECT_TRUE(v.bytesUp.empty());
    EXPECT_TRUE(v.failures.empty());
    EXPECT_EQ(v.waits, 0);

    // Bytes count from the totals at the reset, not from before it.
    h.close(at(3.1), 260, 230, 1);
    v = h.view(at(3.2), wall(3.2));
    EXPECT_EQ(v.bytesUp, (V{60}));
    EXPECT_EQ(v.bytesDown, (V{30}));
    EXPECT_EQ(v.open, (V{1}));
}

}  // namespace
}  // namespace vkch::localproxy
