#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Registration of the program with the browsers and the desktop, in place (no files copied).
namespace vkch::desktop {

std::filesystem::path selfPath();
std::filesystem::path installDir();
std::filesystem::path helperExe();
std::filesystem::path hostExe();
std::filesystem::path manifestPath();

/// The native-messaging manifest for the host executable at hostPath.
std::string nmManifest(const std::filesystem::path& hostPath);

/// Stops a running helper, registers the native host, sets start-on-login as asked and
/// starts the helper; the text of the first failing step's error, or nothing.
std::optional<std::string> install(bool autostart);

/// Undoes install; every step runs and errors are ignored.
void uninstall();

}  // namespace vkch::desktop
