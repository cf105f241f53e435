/*
 * Counts what passes through the proxy in slots of one second each, numbered from a fixed origin
 * and reused in a ring. Connections and failures are added to the second still open as they are
 * reported, while bytes and the open count arrive as running totals and are turned into per-second
 * values when the second is closed. A view reads the closed seconds as series, and takes failures
 * and waits right up to the present. One mutex guards the rings and totals. The clock class feeds
 * in the proxy's counters, from a timer while there is activity and also just before each view.
 */
#include "localproxy/history.hpp"

#include <algorithm>
#include <limits>

#include "localproxy/core.hpp"
#include "util/sys.hpp"

namespace vkch::localproxy {
namespace {

std::uint32_t clampCount(std::int64_t n) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Stops at the maximum: wrapping to 0 would make a busy second look empty to close.
void bump(std::uint32_t& n) {
    if (n < std::numeric_limits<std::uint32_t>::max()) {
        ++n;
    }
}

}  // namespace

History::History(Clock::time_point start) : origin(start) {}

// A time before origin counts as second 0. A negative number would pick a wrong slot, and -1 is
// the mark of a slot never used.
std::int64_t History::secondOf(Clock::time_point t) const {
    return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(t - origin).count());
}

Clock::time_point History::secondEnd(Clock::time_point now) const {
    // Strictly later than now, even on a boundary: 2.3 s gives 3 s, and 3.0 s gives 4 s.
    return origin + std::chrono::seconds(secondOf(now) + 1);
}

// The slot for a second, emptied first if it still holds another one: with 301 slots, second 301
// takes over that of second 0. The caller holds mu.
History::Second& History::slot(std::int64_t second) {
    auto& s = seconds[static_cast<std::size_t>(second) % seconds.size()];
    if (s.index != second) {
        s = Second{};
        s.index = second;
    }
    return s;
}

void History::opened(Clock::time_point now, std::optional<Clock::duration> waited) {
    std::lock_guard lock(mu);
    // now was read before the lock, so its second may have been closed meanwhile. The event then
    // counts in the first open second: at 4.9 s with closedTo at 5, it goes to second 5.
    auto sec = std::max(secondOf(now), closedTo);
    bump(slot(sec).opened);
    if (waited) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*waited).count();
        waits[nextWait] = Wait{static_cast<std::int32_t>(std::min<std::int64_t>(
                                   sec, std::numeric_limits<std::int32_t>::max())),
                               clampCount(us)};
        // Once the ring is full, the next wait replaces the oldest.
        nextWait = (nextWait + 1) % waits.size();
    }
}

void History::failed(Clock::time_point now, std::int64_t unixMs,
                     const upstream::UpstreamError& err) {
    auto code = static_cast<std::size_t>(err.Code);
    // A code outside the arrays is dropped whole, before anything is indexed with it.
    if (code >= codes) {
        return;
    }
    std::lock_guard lock(mu);
    auto sec = std::max(secondOf(now), closedTo);
    bump(slot(sec).failed[code]);
    // A fixed text for the user: a reply code or an HTTP status at most, never a host.
    last[code] = LastFailure{sec, unixMs, err.Msg};
}

bool History::close(Clock::time_point now, std::int64_t up, std::int64_t down, std::int64_t open) {
    std::lock_guard lock(mu);
    auto cur = secondOf(now);
    // No whole second has passed, perhaps because a view closed it just before the tick. True
    // keeps the timer running, which decides at the next second instead.
    if (cur <= closedTo) {
        return true;
    }
    // A total lower than the last one seen counts as no movement, not as negative bytes.
    const auto moved =
        std::max<std::int64_t>(0, up - lastUp) + std::max<std::int64_t>(0, down - lastDown);
    bool happened = moved > 0 || open > 0;
    // After a long quiet spell only the seconds still in reach are filled.
    auto from = std::max(closedTo, cur - static_cast<std::int64_t>(seconds.size()));
    for (auto s = from; s < cur; ++s) {
        auto& x = slot(s);
        // Opened connections and failures are already in the slots, so a second with no bytes can
        // still count as active.
        happened = happened || x.opened > 0 ||
                   std::any_of(x.failed.begin(), x.failed.end(), [](auto n) { return n > 0; });
        if (s + 1 < cur) {
            x.open = lastOpen;
            continue;
        }
        x.up = std::max<std::int64_t>(0, up - lastUp);
        x.down = std::max<std::int64_t>(0, down - lastDown);
        x.open = clampCount(open);
    }
    closedTo = cur;
    lastUp = up;
    lastDown = down;
    lastOpen = clampCount(open);
    return happened;
}

// lastOpen is kept, so seconds passing before the next close still carry that count. closedTo
// never moves back, even if now is older than the last close.
void History::reset(Clock::time_point now, std::int64_t up, std::int64_t down) {
    std::lock_guard lock(mu);
    seconds.fill(Second{});
    waits.fill(Wait{});
    nextWait = 0;
    last.fill(LastFailure{});
    first = secondOf(now);
    closedTo = std::max(closedTo, first);
    lastUp = up;
    lastDown = down;
}

HistoryView History::view(Clock::time_point now, std::int64_t unixMs) const {
    std::lock_guard lock(mu);
    HistoryView v;
    v.span = static_cast<std::int64_t>(span);
    v.waitSpan = static_cast<std::int64_t>(waitSpan);
    const auto cur = secondOf(now);
    // The series end at closedTo, not at now, so the wall clock is moved back by the difference:
    // with now at 5.2 s and closedTo at 5, by 200 ms.
    const auto endAt = origin + std::chrono::seconds(closedTo);
    v.end = unixMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - endAt).count();

    const auto from = std::max(first, closedTo - static_cast<std::int64_t>(span));
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, closedTo - from));
    for (auto* series : {&v.bytesUp, &v.bytesDown, &v.open, &v.opened, &v.failed}) {
        series->reserve(n);
    }
    for (auto s = from; s < closedTo; ++s) {
        const auto& x = seconds[static_cast<std::size_t>(s) % seconds.size()];
        // A slot may be unused or hold another second; it then reads as zeros, which keeps one
        // entry per second in each series.
        const bool here = x.index == s;
        std::int64_t failed = 0;
        for (auto f : x.failed) {
            failed += here ? f : 0;
        }
        v.bytesUp.push_back(here ? x.up : 0);
        v.bytesDown.push_back(here ? x.down : 0);
        v.open.push_back(here ? x.open : 0);
        v.opened.push_back(here ? x.opened : 0);
        v.failed.push_back(failed);
    }

    // Failures up to now, the second still open included, so that one shows at once.
    const auto since = std::max(first, cur - static_cast<std::int64_t>(span));
    std::array<std::int64_t, codes> counts{};
    for (const auto& x : seconds) {
        // Slots are visited in ring order, so the index alone decides. since is at least 0, which
        // leaves out unused slots at -1.
        if (x.index >= since && x.index <= cur) {
            for (std::size_t c = 0; c < codes; ++c) {
                counts[c] += x.failed[c];
            }
        }
    }
    for (std::size_t c = 0; c < codes; ++c) {
        if (counts[c] > 0) {
            v.failures.push_back(
                {static_cast<upstream::ErrorCode>(c), last[c].message, counts[c], last[c].unixMs});
        }
    }
    std::stable_sort(v.failures.begin(), v.failures.end(),
                     [](const auto& a, const auto& b) { return a.lastAt > b.lastAt; });

    const auto waitFrom = std::max(first, cur - static_cast<std::int64_t>(waitSpan));
    std::vector<std::uint32_t> recent;
    for (const auto& w : waits) {
        if (w.second >= waitFrom && w.second <= cur) {
            recent.push_back(w.micros);
        }
    }
    v.waits = static_cast<std::int64_t>(recent.size());
    if (!recent.empty()) {
        auto mid = recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2);
        // Only the middle needs its place, so a full sort is avoided; what lies before mid is then
        // no larger than it. For 10, 20, 40 and 900 ms, mid is 40 and the largest before it 20,
        // giving 30.
        std::nth_element(recent.begin(), mid, recent.end());
        std::int64_t median = *mid;
        if (recent.size() % 2 == 0) {
            // The mean of the two middle values: the lower one is the largest below mid.
            median = (median + *std::max_element(recent.begin(), mid)) / 2;
        }
        v.waitMedianMicros = median;
    }
    return v;
}

// The timer is not started here: wake calls shared_from_this, which needs a shared_ptr to own the
// object already.
HistoryClock::HistoryClock(asio::io_context& ioc, std::shared_ptr<const Traffic> t)
    : history(Clock::now()), timer(ioc), traffic(std::move(t)) {}

bool HistoryClock::closeNow() {
    const auto& c = *traffic;
    constexpr auto relaxed = std::memory_order_relaxed;
    // A tunnel's bytes reach BytesUp and BytesDown when its direction ends; in flight until
    // then. Both change on the network thread, so the sum never counts a byte twice.
    auto up = c.BytesUp.load(relaxed) + c.InFlightUp.load(relaxed);
    auto down = c.BytesDown.load(relaxed) + c.InFlightDown.load(relaxed);
    return history.close(Clock::now(), up, down, c.Active.load(relaxed));
}

void HistoryClock::wake() {
    if (armed || stopped) {
        return;
    }
    armed = true;
    timer.expires_at(history.secondEnd(Clock::now()));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // Cleared first, or the wake below would return at once and the ticks would end.
        self->armed = false;
        // Cancelling does not reach a handler already queued with success, so stopped is checked
        // as well.
        if (ec || self->stopped) {
            return;
        }
        // A second with nothing in it stops the ticks: an idle helper never wakes for them.
        if (self->closeNow()) {
            self->wake();
        }
    });
}

void HistoryClock::stop() {
    stopped = true;
    timer.cancel();
}

// The current totals become the new baseline, so bytes moved earlier do not show up in the next
// second closed.
void HistoryClock::reset() {
    const auto& c = *traffic;
    constexpr auto relaxed = std::memory_order_relaxed;
    history.reset(Clock::now(), c.BytesUp.load(relaxed) + c.InFlightUp.load(relaxed),
                  c.BytesDown.load(relaxed) + c.InFlightDown.load(relaxed));
}

HistoryView HistoryClock::view() {
    // Brings the series up to date first, also when the timer is resting after a quiet second.
    closeNow();
    return history.view(Clock::now(), util::unixMillis());
}

}  // namespace vkch::localproxy
