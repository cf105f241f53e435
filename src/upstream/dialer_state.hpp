#pragma once

// What a Dialer shares with the work it starts in the background (warm-ups, the timers of
// spares), which may outlive it. Inside upstream/ only.

#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "upstream/dial.hpp"
#include "upstream/pipelining.hpp"
#include "upstream/resolver.hpp"
#include "upstream/spares.hpp"

namespace vkch::upstream {

struct DialerState {
    ResolveCache cache;
    PipeliningMemory pipelining;

    /// Guards spares, spareEx and warmWith.
    std::mutex spareMu;
    SparePool spares;
    /// Where spares live: the executor of the first dial.
    std::optional<asio::any_io_executor> spareEx;
    /// The limits of the last dial, for warm-ups that a spare's timer starts.
    DialSettings warmWith;
};

}  // namespace vkch::upstream
