#include "upstream/spares.hpp"

#include <algorithm>
#include <cmath>

namespace vkch::upstream {

Spare::Spare(ConnPtr c, Clock::time_point readyAt, Stage reached)
    : conn(std::move(c)), ready(readyAt), stage(reached), timer(conn->get_executor()) {}

void SparePool::leave(const SparePtr& s, std::vector<SparePtr>& gone) {
    s->gone = true;
    gone.push_back(s);
}

void SparePool::dropAll(std::vector<SparePtr>& gone) {
    for (auto& w : spares) {
        if (auto s = w.lock(); s && !s->gone) {
            leave(s, gone);
        }
    }
    spares.clear();
    warming = 0;
    ++gen;
}

bool SparePool::isFor(const Upstream& u) const {
    return key && key->Type == u.Type && key->Host == u.Host && key->Port == u.Port &&
           key->Username == u.Username && key->Password == u.Password;
}

void SparePool::arrival(const Upstream& u, Clock::time_point now, std::vector<SparePtr>& gone) {
    if (!isFor(u)) {
        // Nothing learnt of other settings says anything about these.
        dropAll(gone);
        key = u;
        last.reset();
        gap.reset();
        warmTime = {};
        failures = 0;
        notBefore = {};
        stopped = false;
        working = false;
    }
    if (last) {
        const auto g = now - *last;
        gap = gap ? (*gap + g) / 2 : g;
    }
    last = now;
}

int SparePool::target(Clock::time_point now, const SpareLimits& lim) const {
    if (lim.most <= 0 || !last || now - *last >= lim.quiet) {
        return 0;
    }
    if (!gap) {
        return 1;
    }
    // One for the next tunnel, and one more for each tunnel expected while a warm-up runs.
    // Silence since the last tunnel counts as a gap already, so a burst that has ended
    // stops asking for many.
    const auto g = std::max(*gap, now - *last);
    if (g <= Clock::duration::zero()) {
        return lim.most;
    }
    const double expected =
        std::min(static_cast<double>(warmTime.count()) / static_cast<double>(g.count()),
                 static_cast<double>(lim.most));
    return std::min(1 + static_cast<int>(std::lround(expected)), lim.most);
}

TakenSpare SparePool::take(Clock::time_point now, const SpareLimits& lim,
                           std::vector<SparePtr>& gone) {
    bool dead = false;
    TakenSpare got;
    while (!spares.empty() && !got.conn) {
        auto s = spares.front().lock();
        spares.pop_front();
        if (!s || s->gone) {
            continue;
        }
        if (now - s->ready >= lim.life) {
            leave(s, gone);
        } else if (!s->conn->peerQuiet()) {
            // Closed by the far side, or it sent something unasked: no request may go there.
            leave(s, gone);
            dead = true;
        } else {
            s->gone = true;
            got = {std::move(s->conn), s->stage};
            // Its timer's wait owns it: cancelling lets it go.
            s->timer.cancel();
            ++usedCount;
        }
    }
    if (dead) {
        // However many were found dead at once (a network change kills them all), it is
        // one lesson.
        failed(now, lim);
    }
    return got;
}

std::size_t SparePool::ready() {
    std::erase_if(spares, [](const std::weak_ptr<Spare>& w) {
        auto s = w.lock();
        return !s || s->gone;
    });
    return spares.size();
}

int SparePool::warmUpsDue(Clock::time_point now, const SpareLimits& lim) {
    if (!working || stopped || now < notBefore) {
        return 0;
    }
    int want = target(now, lim) - static_cast<int>(ready()) - warming;
    if (failures > 0) {
        // After a failure, one warm-up tells whether the upstream has recovered.
        want = std::min(want, warming == 0 ? 1 : 0);
    }
    if (want <= 0) {
        return 0;
    }
    warming += want;
    return want;
}

bool SparePool::warmed(std::uint64_t g, const SparePtr& spare, Clock::time_point began,
                       Clock::time_point now, const SpareLimits& lim) {
    if (g != gen) {
        return false;
    }
    warming = std::max(0, warming - 1);
    if (!spare) {
        failed(now, lim);
        return true;
    }
    const auto took = now - began;
    warmTime = warmTime == Clock::duration::zero() ? took : (warmTime + took) / 2;
    spares.push_back(spare);
    return true;
}

void SparePool::failed(Clock::time_point now, const SpareLimits& lim) {
    ++failures;
    // One failure alone happens (a restarted upstream, a dropped idle connection): the next
    // warm-up may start at once. From the second in a row on, each waits longer.
    if (failures >= 2) {
        auto wait = lim.backoff;
        for (int i = 2; i < failures && wait < lim.backoffMax; ++i) {
            wait *= 2;
        }
        notBefore = now + std::min(wait, lim.backoffMax);
    }
    if (failures >= lim.failuresMax) {
        stopped = true;
    }
}

void SparePool::spareAnswered(bool answered, Clock::time_point now, const SpareLimits& lim) {
    if (answered) {
        failures = 0;
        notBefore = {};
        stopped = false;
    } else {
        failed(now, lim);
    }
}

void SparePool::sweep(Clock::time_point now, const SpareLimits& lim, std::vector<SparePtr>& gone) {
    const bool quiet = !last || now - *last >= lim.quiet;
    std::erase_if(spares, [&](const std::weak_ptr<Spare>& w) {
        auto s = w.lock();
        if (!s || s->gone) {
            return true;
        }
        if (quiet || now - s->ready >= lim.life) {
            leave(s, gone);
            return true;
        }
        return false;
    });
}

Clock::time_point SparePool::reviewAt(const Spare& s, const SpareLimits& lim) const {
    auto at = s.ready + lim.life;
    if (last) {
        at = std::min(at, *last + lim.quiet);
    }
    return at;
}

}  // namespace vkch::upstream
