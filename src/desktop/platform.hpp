#pragma once

#include <functional>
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
    /// Where the reason lies when that is not where itself (a folder on the way), or empty.
    std::string at{};
    /// "cannot <step> <where>: <the system's text>", then " (<at>)" when at is set.
    std::string text() const;
};

/// The file-name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string_view exeSuffix();

/// Whether the per-user start-on-login entry exists. Every failure reads as false.
bool autostartEnabled();

/// Where the start-on-login entry lives: its file, or its registry key and value.
std::string autostartLocation();

/// Writes (on) or removes (off) the start-on-login entry for helperExe() --background.
/// Removing an absent entry succeeds; writing one is refused (with util::trustedFile's
/// reason) while programFileProblem() finds the program's file open to others.
std::error_code setAutostart(bool on);

/// Once a started helper has ended with a failure: why, in its own words from its standard
/// error (or its exit status when it said nothing). Nothing while it runs, and nothing after
/// a successful end (it found another helper serving this user and left it to serve).
using EarlyEnd = std::function<std::optional<std::string>()>;

/// Starts helperExe() --background detached and hidden, its standard error on a pipe that
/// ended reads; nothing waits for it. The error only when the process could not be started.
std::error_code spawnHelper(EarlyEnd& ended);

/// Marks this process, until it ends, as a helper of the config directory, from early in its
/// start: a mark that other processes see while the helper cannot be asked anything yet.
/// Without a usable config directory nothing is marked.
void markHelperProcess();

/// Whether a process holds that mark for the config directory: a helper that runs, or one
/// still starting.
bool helperProcessExists();

/// Opens the address in the user's default browser; failures are ignored.
void openURL(const std::string& url);

/// Registers the native-messaging manifest with the browsers; the first failure returned,
/// programFileProblem() first of all.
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
