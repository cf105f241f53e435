#pragma once

// What a Dialer shares with the work it starts in the background (warm-ups, the timers of
// spares), which may outlive it. Inside upstream/ only.

#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "upstream/dial.hpp"
#include "upstream/h2_pool.hpp"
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

    /// HTTP/2 sessions to an HTTPS upstream that chose "h2": for such an upstream, one
    /// session takes the place of the spares.
    H2Sessions h2;
};

}  // namespace vkch::upstream
