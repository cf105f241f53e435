#pragma once

// Part of the test kit (header-only, portable): how GoogleTest shows the program's values
// in failure messages.

#include <ostream>

#include "upstream/errors.hpp"

namespace vkch::upstream {

inline void PrintTo(const UpstreamError& e, std::ostream* os) { *os << e.Error(); }

}  // namespace vkch::upstream
