#pragma once

// The local proxy's test seam: the module's unit tests and the fuzz targets reach what a
// Proxy keeps inside through it, and nothing else does. The program never includes it.

#include <cstdint>

#include "localproxy/core.hpp"
#include "localproxy/proxy.hpp"

namespace vkch::localproxy {

struct TestSeam {
    /// The Core behind p, for the operations its front ends use (dial, noteResult, ...).
    static Core& core(Proxy& p) { return *p.inner; }
    /// Whether the history's clock is ticking. Network thread only.
    static bool historyTicking(const Core& c) { return c.historyClock->armed; }
    /// How often c handed freed memory back to the system.
    static std::int64_t memoryReleases(const Core& c) {
        return c.release->done.load(std::memory_order_relaxed);
    }
};

}  // namespace vkch::localproxy
