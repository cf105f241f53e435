#pragma once

// What the local proxy did over the last few minutes, for the status page's pictures: one
// sample a second in rings of fixed size, in memory only. Nothing in it names a destination
// or a host: the user's browsing stays out of the helper's memory. Internal to localproxy/.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "localproxy/proxy.hpp"
#include "net/conn.hpp"
#include "upstream/errors.hpp"

namespace vkch::localproxy {

using net::Clock;
struct Traffic;
struct TestSeam;

/// The rings and the rules that fill them; times come from the caller, and nothing here
/// waits or does I/O. Fixed in size (about 21 KiB) whatever the traffic. Safe from any thread.
class History {
public:
    /// Seconds kept, and how far back the median wait looks.
    static constexpr std::size_t span = 300;
    static constexpr std::size_t waitSpan = 60;
    /// Waits kept at most: more new connections than this in a minute, and the median is
    /// that of the latest ones.
    static constexpr std::size_t waitsKept = 512;

    /// start: the second boundaries are whole seconds from it.
    explicit History(Clock::time_point start);

    /// The end of the second that now is in.
    Clock::time_point secondEnd(Clock::time_point now) const;

    /// A connection through the upstream opened at now; waited: how long it waited for the
    /// upstream (nothing when that was not measured).
    void opened(Clock::time_point now, std::optional<Clock::duration> waited);
    /// An attempt to reach through the upstream failed at now (unixMs on the wall clock).
    void failed(Clock::time_point now, std::int64_t unixMs, const upstream::UpstreamError& err);
    /// Closes every whole second before now: the bytes up and down moved since the last
    /// close (up and down are running totals) go to the latest of them, open to the
    /// latest, and earlier ones keep the count open at the last close. Returns whether
    /// anything happened in them: bytes, connections open or opened, failures.
    bool close(Clock::time_point now, std::int64_t up, std::int64_t down, std::int64_t open);
    /// Forgets everything from before now; up and down are the running totals now.
    void reset(Clock::time_point now, std::int64_t up, std::int64_t down);
    /// The seconds closed so far since the start or the last reset, at most span of them,
    /// and the failures and waits up to now. unixMs: the wall clock at now.
    HistoryView view(Clock::time_point now, std::int64_t unixMs) const;

private:
    static constexpr std::size_t codes = 6;  // upstream::ErrorCode's values
    struct Second {
        std::int64_t index = -1;
        std::int64_t up = 0;
        std::int64_t down = 0;
        std::uint32_t open = 0;
        std::uint32_t opened = 0;
        std::array<std::uint32_t, codes> failed{};
    };
    // Eight bytes each: seconds from the start fit in 32 bits for decades.
    struct Wait {
        std::int32_t second = -1;
        std::uint32_t micros = 0;
    };
    struct LastFailure {
        std::int64_t second = -1;
        std::int64_t unixMs = 0;
        std::string message;
    };

    std::int64_t secondOf(Clock::time_point t) const;
    Second& slot(std::int64_t second);

    const Clock::time_point origin;
    mutable std::mutex mu;
    // One slot more than span: the second still open has one too.
    std::array<Second, span + 1> seconds{};
    std::array<Wait, waitsKept> waits{};
    std::size_t nextWait = 0;
    std::array<LastFailure, codes> last{};
    // The first second with data, the first not yet closed, and what the last close saw.
    std::int64_t first = 0;
    std::int64_t closedTo = 0;
    std::int64_t lastUp = 0;
    std::int64_t lastDown = 0;
    std::uint32_t lastOpen = 0;
};

/// A History kept up to date on the network thread: a timer closes each second while
/// anything happens and stops once a second passes with nothing, and wake starts it again
/// (the quiet seconds in between are closed with nothing in them). Shared with the timer's
/// handler, which may run after the proxy is gone.
class HistoryClock : public std::enable_shared_from_this<HistoryClock> {
public:
    HistoryClock(asio::io_context& ioc, std::shared_ptr<const Traffic> traffic);

    /// Something began (a connection was admitted): the timer runs. Network thread only.
    void wake();
    /// No more ticks; wake does nothing from here on. Network thread only.
    void stop();
    /// Forgets everything recorded so far. Any thread.
    void reset();
    /// The history up to now. Any thread.
    HistoryView view();

    History history;

private:
    friend struct TestSeam;
    bool closeNow();

    asio::steady_timer timer;
    std::shared_ptr<const Traffic> traffic;
    bool armed = false;
    bool stopped = false;
};

}  // namespace vkch::localproxy
