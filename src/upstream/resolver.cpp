/*
 * Turns a proxy host name into address texts, IPv4 first, and remembers them. SystemResolver does
 * the lookup and bounds it with a timer; ResolveCache answers from its map while an entry is
 * fresh, and falls back to a stale one when a lookup brings nothing. The map is touched only under
 * mu, which is never held while a lookup is awaited.
 */
#include "upstream/resolver.hpp"

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/host_port.hpp"
#include "net/ip.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using tcp = asio::ip::tcp;

// The lookup runs on a thread of its own inside Asio and cannot be interrupted, so the
// caller stops waiting at the deadline and the late answer lands in state nobody reads.
class SystemResolver final : public Resolver {
public:
    asio::awaitable<LookupResult> lookup(std::string host, Clock::time_point deadline) override {
        struct State {
            explicit State(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
            tcp::resolver resolver;
            asio::steady_timer done;
            LookupResult result;
            bool finished = false;
        };
        if (Clock::now() >= deadline) {
            // A lookup that finishes at once could otherwise win against an expired deadline.
            co_return LookupResult{{}, asio::error::timed_out};
        }
        auto ex = co_await asio::this_coro::executor;
        // The handler holds its own reference, so the state outlives this coroutine when it stops
        // waiting first.
        auto st = std::make_shared<State>(ex);
        // The timer doubles as a signal: it expires at the deadline, or the handler cancels it to
        // wake the wait early.
        st->done.expires_at(deadline);
        st->resolver.async_resolve(host, "", tcp::resolver::flags{},
                                   [st](error_code ec, const tcp::resolver::results_type& rs) {
                                       if (st->finished) {
                                           return;
                                       }
                                       st->finished = true;
                                       st->result.ec = ec;
                                       for (const auto& e : rs) {
                                           st->result.addrs.push_back(e.endpoint().address());
                                       }
                                       st->done.cancel();
                                   });
        co_await st->done.async_wait(util::useTuple);
        // The flag, not the timer's error, tells who came first. An answer already stored is used
        // even if the timer has expired as well.
        if (!st->finished) {
            st->finished = true;
            st->resolver.cancel();
            co_return LookupResult{{}, asio::error::timed_out};
        }
        co_return std::move(st->result);
    }
};

bool isV4(const asio::ip::address& a) { return net::unmapped(a).is_v4(); }

// Two passes keep the resolver's order within each family: v6a, v4a, v6b, v4b becomes v4a, v4b,
// v6a, v6b.
std::vector<std::string> orderedTexts(const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) {
        if (isV4(a)) {
            out.push_back(net::unmapped(a).to_string());
        }
    }
    for (const auto& a : addrs) {
        if (!isV4(a)) {
            out.push_back(net::unmapped(a).to_string());
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<Resolver> systemResolver() {
    // One resolver serves all callers; the language makes the first initialisation thread-safe.
    static auto r = std::make_shared<SystemResolver>();
    return r;
}

asio::awaitable<ResolveResult> ResolveCache::resolve(Resolver& r, Clock::duration freshness,
                                                     Clock::time_point deadline, std::string host) {
    // Literals return before the map is touched, so they never take up an entry.
    if (net::isIPLiteral(host)) {
        co_return ResolveResult{{host}, {}};
    }
    std::optional<Entry> cached;
    {
        std::lock_guard lock(mu);
        if (auto it = lookups.find(host); it != lookups.end()) {
            // Copied out, because the entry may be replaced or forgotten by another caller during
            // the lookup below.
            cached = it->second;
        }
    }
    // The bound is strict: with a freshness of 60 s, an entry aged 59 s is returned and one aged
    // exactly 60 s is looked up again.
    if (cached && Clock::now() - cached->at < freshness) {
        co_return ResolveResult{std::move(cached->ips), {}};
    }
    auto looked = co_await r.lookup(host, deadline);
    if (looked.ec || looked.addrs.empty()) {
        if (cached) {
            // Keep the old time so that the next call tries a lookup again.
            co_return ResolveResult{std::move(cached->ips), {}};
        }
        co_return ResolveResult{{}, looked.ec};
    }
    auto ips = orderedTexts(looked.addrs);
    {
        std::lock_guard lock(mu);
        // The age counts from the answer, not from the start of the lookup. Callers that miss at
        // the same time each do a lookup, and the last one to store wins.
        lookups[host] = Entry{ips, Clock::now()};
    }
    co_return ResolveResult{std::move(ips), {}};
}

void ResolveCache::forget(const std::string& host) {
    std::lock_guard lock(mu);
    lookups.erase(host);
}

}  // namespace vkch::upstream
