#pragma once

#include <chrono>

#include "upstream/conn.hpp"

namespace vkch::upstream {

/// Switches TCP keep-alive on, with probes after period of silence where the platform
/// lets a program choose it. Errors are ignored: keep-alive is an optimisation.
void setKeepAlive(tcp::socket& s, std::chrono::seconds period);

}  // namespace vkch::upstream
