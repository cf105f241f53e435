#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Desktop services bound to the operating system; one implementation file per platform.
namespace vkch::desktop {

/// The file-name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string_view exeSuffix();

/// Whether the per-user start-on-login entry exists. Every failure reads as false.
bool autostartEnabled();

/// Writes (on) or removes (off) the start-on-login entry for helperExe() --background.
/// Removing an absent entry succeeds.
std::error_code setAutostart(bool on);

/// Starts helperExe() --background detached, hidden, without waiting for it. The error
/// only when the process could not be started.
std::error_code spawnHelper();

/// Opens the address in the user's default browser; failures are ignored.
void openURL(const std::string& url);

/// Registers the native-messaging manifest with the four browsers; first error returned.
std::error_code registerNativeHost();
/// Removes that registration; errors ignored.
void unregisterNativeHost();

}  // namespace vkch::desktop
