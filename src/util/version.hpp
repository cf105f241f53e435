#pragma once

#include <string_view>

namespace vkch {

/// Display name of the program, shown by the tray, the page, the log and the command line.
inline constexpr std::string_view displayName = "Varnock Connect Helper";
/// Program version, reported everywhere a version appears.
inline constexpr std::string_view version = "1.0.1";

}  // namespace vkch
