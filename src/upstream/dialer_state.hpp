#pragma once

// What a Dialer shares with the work it starts in the background (warm-ups, the timers of
// spares), which may outlive it. Inside upstream/ only.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "upstream/dial.hpp"
#include "upstream/spares.hpp"

namespace vkch::upstream {

/// One cached resolution: the addresses as texts, IPv4 first, and when they were found.
struct DnsEntry {
    std::vector<std::string> ips;
    Clock::time_point at;
};

/// What is known of an upstream address's way with pipelined handshakes.
enum class Pipelining { unknown, probing, proven, refused };

struct DialerState {
    std::mutex mu;
    std::unordered_map<std::string, DnsEntry> lookups;

    mutable std::mutex pipeMu;
    std::unordered_map<std::string, Pipelining> pipelining;

    /// Guards spares, spareEx and warmWith.
    std::mutex spareMu;
    SparePool spares;
    /// Where spares live: the executor of the first dial.
    std::optional<asio::any_io_executor> spareEx;
    /// The limits of the last dial, for warm-ups that a spare's timer starts.
    DialSettings warmWith;
};

}  // namespace vkch::upstream
