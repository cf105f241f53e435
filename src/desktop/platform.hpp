#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Desktop services bound to the operating system; one implementation file per platform.
namespace vkch::desktop {

/// A failed step of install or uninstall: what was being done, to which file or registry key,
/// and the system's error, so that a person can act on it.
struct StepError {
    std::string step;   ///< "write the native-messaging manifest", "start the helper", ...
    std::string where;  ///< the path or registry key
    std::error_code ec;
    /// "cannot <step> <where>: <the system's text>".
    std::string text() const;
};

/// The file-name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string_view exeSuffix();

/// Whether the per-user start-on-login entry exists. Every failure reads as false.
bool autostartEnabled();

/// Where the start-on-login entry lives: its file, or its registry key and value.
std::string autostartLocation();

/// Writes (on) or removes (off) the start-on-login entry for helperExe() --background.
/// Removing an absent entry succeeds.
std::error_code setAutostart(bool on);

/// Starts helperExe() --background detached, hidden, without waiting for it. The error
/// only when the process could not be started.
std::error_code spawnHelper();

/// Opens the address in the user's default browser; failures are ignored.
void openURL(const std::string& url);

/// Registers the native-messaging manifest with the browsers; the first failure returned.
/// Windows registers all four; elsewhere only those whose per-user folder exists (a browser
/// that was never started here gets no folder made for it).
std::optional<StepError> registerNativeHost();
/// Removes that registration (only the files and keys that registration makes); carries on
/// past failures and returns them. What is already absent is no failure.
std::vector<StepError> unregisterNativeHost();
/// Whether some browser's native-messaging registration leads to this program: on Windows a
/// browser key names manifestPath() and that file exists; elsewhere a manifest in a folder
/// the browsers read (per user, or system-wide as the package puts them) names hostExe().
/// Anything unreadable counts as no registration.
bool nativeHostRegisteredHere();

}  // namespace vkch::desktop
