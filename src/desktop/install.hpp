#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/platform.hpp"
#include "state/state.hpp"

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
/// The directory of selfPath(), where the manifest goes on Windows.
std::filesystem::path installDir();
/// The file started as the helper and named as the native host: selfPath() itself for both,
/// since the browser's origin argument, not the file name, makes a run the native host.
/// Naming a file beside it by a fixed name would register or start whatever another account
/// put there.
std::filesystem::path helperExe();
std::filesystem::path hostExe();
/// Nothing when no account but the user's and the administrator's can replace or change the
/// program's own file or the folders on the way to it (util::trustedFile); else the step
/// that refuses ("register", the file, the reason and the folder or file at fault). What
/// the browsers or the log-in start must be the user's alone.
std::optional<StepError> programFileProblem();
/// installDir() joined with "com.varnock.connect_helper.json".
std::filesystem::path manifestPath();

/// The native-messaging manifest for the host executable at hostPath: sorted keys,
/// two-space indent, a newline after the closing brace.
std::string nmManifest(const std::filesystem::path& hostPath);

/// How a helper is started and waited for. The defaults are the real services; tests replace
/// them to reach every outcome without a real helper.
struct HelperStart {
    std::function<std::optional<state::State>()> alive = state::aliveState;
    /// Starts a helper; the error only if the process failed to start.
    std::function<std::error_code(EarlyEnd&)> spawn = spawnHelper;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds pollEvery{150};
    std::chrono::milliseconds startWait{8000};

    /// The real services.
    static HelperStart system();
};

/// Starts a helper and waits until it answers; its state. Otherwise nothing, and in err why:
/// the system's text when the process could not be started, the helper's own words when it
/// ended early, or "helper did not start" when it did not answer in time.
std::optional<state::State> startHelper(const HelperStart& hs, std::string& err);

/// Stops every helper of this user, also one still starting (it is asked once it answers),
/// and waits until none is left; false when one was still there after the wait.
bool stopHelpers();

/// Stops any helper, registers the native host, sets start-on-login as asked and starts the
/// helper, returning once it answers; the first failing step's text (step, path and reason),
/// or nothing.
std::optional<std::string> install(bool autostart);

/// Undoes install and stops every helper of this user, also one still starting; every step
/// runs whatever the others did. Returns what could not be undone, one text a step
/// ("cannot remove ... <path>: <reason>"), for the user to see.
std::vector<std::string> uninstall();

}  // namespace vkch::desktop
