#pragma once

// Name lookups of the upstream proxy's host, and the cache of their answers.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/conn.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::error_code;

/// The result of a name lookup: every address in the resolver's order, or the failure.
struct LookupResult {
    std::vector<asio::ip::address> addrs;
    error_code ec;
};

/// Name lookups for the upstream proxy's host; an interface only so that tests can fake it.
class Resolver {
public:
    virtual ~Resolver() = default;
    /// All IPv4 and IPv6 addresses of host; fails with asio::error::timed_out at deadline.
    virtual asio::awaitable<LookupResult> lookup(std::string host, Clock::time_point deadline) = 0;
};

/// The system's resolver.
std::shared_ptr<Resolver> systemResolver();

/// Addresses of an upstream host as texts, IPv4 first.
struct ResolveResult {
    std::vector<std::string> ips;
    error_code ec;
};

/// The answers of lookups of proxy host names, kept for the life of the process (changes of
/// the upstream settings included). Safe to use from any thread.
class ResolveCache {
public:
    /// The addresses of host: the literal itself for an IP literal; else a cached lookup
    /// younger than freshness; else a fresh lookup through r (until deadline), stored. When
    /// the lookup fails or finds nothing, a cached entry of any age is used (its time kept,
    /// so that the next call asks again); without one, the lookup's error (an empty list and
    /// no error when it merely found nothing).
    asio::awaitable<ResolveResult> resolve(Resolver& r, Clock::duration freshness,
                                           Clock::time_point deadline, std::string host);
    /// Drops host's entry, if any.
    void forget(const std::string& host);

private:
    struct Entry {
        std::vector<std::string> ips;
        Clock::time_point at;
    };
    std::mutex mu;
    std::unordered_map<std::string, Entry> lookups;
};

}  // namespace vkch::upstream
