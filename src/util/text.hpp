#pragma once

#include <string>
#include <string_view>

namespace vkch::util {

/// s without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

/// s with ASCII upper-case letters made lower-case; other bytes unchanged.
std::string toLower(std::string_view s);

}  // namespace vkch::util
