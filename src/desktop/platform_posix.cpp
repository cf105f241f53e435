#include "desktop/platform.hpp"

namespace vkch::desktop {

// Placeholder until the desktop services land.
bool autostartEnabled() { return false; }
std::error_code setAutostart(bool) { return std::make_error_code(std::errc::not_supported); }
std::error_code spawnHelper() { return std::make_error_code(std::errc::not_supported); }
void openURL(const std::string&) {}
std::error_code registerNativeHost() { return std::make_error_code(std::errc::not_supported); }
void unregisterNativeHost() {}

}  // namespace vkch::desktop
