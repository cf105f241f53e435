#pragma once

// Spare connections to the upstream proxy: opened ahead of need and taken past everything
// that does not depend on the destination, so that a new tunnel costs only its request.
// Inside upstream/ only: the Dialer keeps them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/conn.hpp"
#include "upstream/dial.hpp"
#include "upstream/handshake.hpp"

namespace vkch::upstream {

/// One ready spare. Its timer's pending wait owns it, so that it never outlives the
/// io_context its socket belongs to; the pool only points at it. Network thread only.
struct Spare {
    Spare(ConnPtr c, Clock::time_point readyAt, Stage reached);
    ConnPtr conn;
    Clock::time_point ready;
    /// How far its warm-up took it: greeted, where only the tunnel's request is missing; or
    /// only connected, where it is an HTTP proxy's (its one step is the request) or a SOCKS5
    /// proxy's that took a pipelined handshake (greeting, login and request then go in the
    /// tunnel's one write, in the same round trip as a lone request but with a write and a
    /// read fewer than greeting ahead).
    Stage stage;
    asio::steady_timer timer;
    /// Out of the pool: taken, dropped or expired. Set under the pool's lock.
    bool gone = false;
};

using SparePtr = std::shared_ptr<Spare>;

/// A spare as taken: its connection (nullptr when none was ready) and the stage it reached.
struct TakenSpare {
    ConnPtr conn;
    Stage stage = Stage::connected;
};

/// Which spares exist, and how many more to warm, for the one upstream settings in use:
/// the policy, over times given by the caller. No I/O but each spare's peerQuiet check when
/// it is taken; spares that leave go into a list for the caller to close. Not thread-safe:
/// the Dialer guards it.
class SparePool {
public:
    /// A dial for u begins at now, and counts towards the rate of new tunnels. Spares of
    /// other settings leave (into gone), and warm-ups under way for them will be refused.
    void arrival(const Upstream& u, Clock::time_point now, std::vector<SparePtr>& gone);
    /// The oldest spare within its life whose far side is quiet, if any. Spares found
    /// otherwise leave into gone, and count as one failure of warming.
    TakenSpare take(Clock::time_point now, const SpareLimits& lim, std::vector<SparePtr>& gone);
    /// How many warm-ups to start now: what the target lacks beyond those ready and those
    /// under way; none before a tunnel through these settings has opened (a wrong login or a
    /// broken upstream is not tried again for nothing), none while backing off or stopped,
    /// one at a time after a failure. They count as under way from here on.
    int warmUpsDue(Clock::time_point now, const SpareLimits& lim);
    /// The settings of the last arrival, which warm-ups are for.
    const std::optional<Upstream>& settings() const { return key; }
    /// Whether the pool is for exactly u's settings.
    bool isFor(const Upstream& u) const;
    /// Advanced by every change of settings and every drop.
    std::uint64_t generation() const { return gen; }

    /// A warm-up of generation g, begun at began, ended at now with spare (nullptr: it
    /// failed). False when the spare cannot be kept (the settings changed meanwhile): the
    /// caller closes it.
    bool warmed(std::uint64_t g, const SparePtr& spare, Clock::time_point began,
                Clock::time_point now, const SpareLimits& lim);
    /// Spares past their life, or every one once no tunnel was asked for during the quiet
    /// spell, leave into gone.
    void sweep(Clock::time_point now, const SpareLimits& lim, std::vector<SparePtr>& gone);
    /// When s is next to be looked at: the end of its life, or of the quiet spell if sooner.
    Clock::time_point reviewAt(const Spare& s, const SpareLimits& lim) const;

    /// The request of a tunnel on a taken spare was answered (whatever the answer) or not.
    void spareAnswered(bool answered, Clock::time_point now, const SpareLimits& lim);
    /// A dial that took no spare opened its tunnel: the settings work, so warming may begin,
    /// or resume if it had stopped. True when it could not before (the caller then asks
    /// warmUpsDue at once; otherwise the next arrival does).
    bool dialSucceeded() {
        const bool opens = !working || stopped;
        stopped = false;
        working = true;
        return opens;
    }
    /// Every spare leaves into gone; warm-ups under way will be refused.
    void dropAll(std::vector<SparePtr>& gone);

    /// Spares ready now, and tunnels that went through one so far.
    std::size_t ready();
    std::uint64_t used() const { return usedCount; }

private:
    int target(Clock::time_point now, const SpareLimits& lim) const;
    void failed(Clock::time_point now, const SpareLimits& lim);
    void leave(const SparePtr& s, std::vector<SparePtr>& gone);

    std::optional<Upstream> key;
    std::uint64_t gen = 0;
    std::deque<std::weak_ptr<Spare>> spares;
    int warming = 0;

    // The rate of new tunnels: when the last one came, and the usual gap between two.
    std::optional<Clock::time_point> last;
    std::optional<Clock::duration> gap;
    // How long a warm-up usually takes.
    Clock::duration warmTime{};

    // Failures of warming in a row; no warm-up starts before notBefore, none at all while
    // stopped.
    int failures = 0;
    Clock::time_point notBefore{};
    bool stopped = false;
    // A tunnel through these settings has opened.
    bool working = false;

    std::uint64_t usedCount = 0;
};

}  // namespace vkch::upstream
