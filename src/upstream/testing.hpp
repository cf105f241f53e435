#pragma once

// The upstream connector's test seam: the module's unit tests reach what a Dialer keeps
// inside through it, and nothing else does. The program never includes it.

#include <cstdint>
#include <mutex>

#include "upstream/dial.hpp"
#include "upstream/dialer_state.hpp"

namespace vkch::upstream {

struct TestSeam {
    /// Spares ready to be taken now.
    static std::size_t sparesReady(const Dialer& d) {
        std::lock_guard lock(d.state->spareMu);
        return d.state->spares.ready();
    }
    /// Tunnels that went through a spare so far.
    static std::uint64_t tunnelsOverSpares(const Dialer& d) {
        std::lock_guard lock(d.state->spareMu);
        return d.state->spares.used();
    }
};

}  // namespace vkch::upstream
