#pragma once

// The upstream connector's test seam: the module's tests and the dial benchmark reach what a
// Dialer keeps inside through it, and nothing else does. The program never includes it.

#include <cstdint>
#include <mutex>

#include "upstream/dial.hpp"
#include "upstream/dialer_state.hpp"
#include "upstream/proxy_conn.hpp"

namespace vkch::upstream {

struct TestSeam {
    /// The cache of proxy host lookups.
    static ResolveCache& lookups(Dialer& d) { return d.state->cache; }
    /// What is known of each upstream's way with pipelined handshakes.
    static PipeliningMemory& pipelining(Dialer& d) { return d.state->pipelining; }
    /// The connection to the upstream proxy itself, as a dial opens it.
    static asio::awaitable<Result<ConnPtr>> openProxy(Dialer& d, const Upstream& u,
                                                      Clock::time_point deadline) {
        return upstream::openProxy(d.state->cache, d.settings, u, deadline);
    }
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
