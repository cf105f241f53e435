#pragma once

#include <chrono>

#include "net/conn.hpp"

namespace vkch::net {

/// Switches TCP keep-alive on, with probes after period of silence where the platform
/// lets a program choose it. Errors are ignored: keep-alive is an optimisation.
void setKeepAlive(tcp::socket& s, std::chrono::seconds period);

}  // namespace vkch::net
