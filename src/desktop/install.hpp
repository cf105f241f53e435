#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Registration of the program with the browsers and the desktop, in place (no files copied).
namespace vkch::desktop {

/// The native-messaging host name; also the manifest's file name without ".json".
inline constexpr std::string_view nativeHostName = "com.varnock.connect_helper";

/// Extension IDs allowed to call the native host.
const std::vector<std::string>& allowedExtensionIDs();
/// "chrome-extension://<id>/" for each allowed ID, in list order.
std::vector<std::string> allowedOrigins();

/// The running executable, links resolved (else unresolved, else the name as started).
std::filesystem::path selfPath();
/// The directory of selfPath(); the executables are expected side by side there.
std::filesystem::path installDir();
/// installDir() joined with the fixed helper and host executable names.
std::filesystem::path helperExe();
std::filesystem::path hostExe();
/// installDir() joined with "com.varnock.connect_helper.json".
std::filesystem::path manifestPath();

/// The native-messaging manifest for the host executable at hostPath: sorted keys,
/// two-space indent, a newline after the closing brace.
std::string nmManifest(const std::filesystem::path& hostPath);

/// Stops a running helper, registers the native host, sets start-on-login as asked and
/// starts the helper; the first failing step's text (step, path and reason), or nothing.
std::optional<std::string> install(bool autostart);

/// Undoes install; every step runs whatever the others did. Returns what could not be
/// undone, one text a step ("cannot remove ... <path>: <reason>"), for the user to see.
std::vector<std::string> uninstall();

}  // namespace vkch::desktop
