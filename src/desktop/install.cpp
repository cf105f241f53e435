#include "desktop/install.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/platform.hpp"
#include "state/state.hpp"
#include "util/files.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::desktop {
namespace fs = std::filesystem;

const std::vector<std::string>& allowedExtensionIDs() {
    static const std::vector<std::string> ids{"mhgkapbnlcefojdikpmanbhegcfoldji"};
    return ids;
}

std::vector<std::string> allowedOrigins() {
    std::vector<std::string> out;
    for (const auto& id : allowedExtensionIDs()) {
        out.push_back("chrome-extension://" + id + "/");
    }
    return out;
}

fs::path selfPath() { return util::selfExePath(); }
fs::path installDir() { return selfPath().parent_path(); }
fs::path helperExe() { return selfPath(); }
fs::path hostExe() { return selfPath(); }
fs::path manifestPath() {
    // Appended as a path: GCC 12 at -O3 with fortify misreads string + literal here as an
    // out-of-bounds copy (a false -Warray-bounds).
    auto p = installDir() / nativeHostName;
    p += ".json";
    return p;
}

std::string nmManifest(const fs::path& hostPath) {
    nlohmann::json origins = nlohmann::json::array();
    for (const auto& o : allowedOrigins()) {
        origins.push_back(o);
    }
    auto u8 = hostPath.u8string();
    // nlohmann::json keeps its keys sorted, which is the order the file wants.
    nlohmann::json m = {
        {"allowed_origins", origins},
        {"description", std::string(displayName)},
        {"name", std::string(nativeHostName)},
        {"path", std::string(u8.begin(), u8.end())},
        {"type", "stdio"},
    };
    return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string StepError::text() const {
    auto t = "cannot " + step + " " + where + ": " + ec.message();
    if (!at.empty()) {
        t += " (" + at + ")";
    }
    return t;
}

namespace {

// A helper still starting answers within its race wait and a ping or two; this bounds how
// long one that never answers holds up an uninstall.
constexpr auto stopWait = std::chrono::seconds(10);
constexpr auto stopPoll = std::chrono::milliseconds(100);

std::string pathText(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// As the helper words it when it cannot use the folder.
std::string configDirProblem(const std::error_code& ec) {
    auto dir = state::configDir();
    return "cannot use config directory " +
           (dir.empty() ? std::string("(none: no home directory)") : pathText(dir)) + ": " +
           ec.message();
}

}  // namespace

std::optional<StepError> programFileProblem() {
    const auto self = selfPath();
    fs::path where;
    if (auto ec = util::trustedFile(self, where)) {
        return StepError{"register", pathText(self), ec, where == self ? "" : pathText(where)};
    }
    return std::nullopt;
}

HelperStart HelperStart::system() {
    HelperStart hs;
    hs.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return hs;
}

std::optional<state::State> startHelper(const HelperStart& hs, std::string& err) {
    EarlyEnd ended;
    if (auto ec = hs.spawn(ended)) {
        err = ec.message();
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + hs.startWait;
    while (std::chrono::steady_clock::now() < deadline) {
        hs.sleep(hs.pollEvery);
        if (auto st = hs.alive()) {
            return st;
        }
        // A helper that cannot start says why and ends at once: no use waiting out the rest.
        if (auto why = ended ? ended() : std::nullopt) {
            err = *why;
            return std::nullopt;
        }
    }
    err = "helper did not start";
    return std::nullopt;
}

bool stopHelpers() {
    auto deadline = std::chrono::steady_clock::now() + stopWait;
    for (;;) {
        // One still starting does not answer yet: it is asked once it does.
        state::quitRunning();
        if (!helperProcessExists()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(stopPoll);
    }
}

std::optional<std::string> install(bool autostart) {
    // As the helper does before it uses the folder: a folder others can change, or files
    // they left in it, must not steer which helper is stopped or started.
    if (auto ec = state::prepareConfigDir()) {
        return configDirProblem(ec);
    }
    stopHelpers();
    // The failing step, what it worked on and why, as the command line prints it after
    // "install failed: ".
    std::optional<StepError> failed = registerNativeHost();
    if (!failed) {
        if (auto ec = setAutostart(autostart)) {
            failed = StepError{
                autostart ? "write the start-on-login entry" : "remove the start-on-login entry",
                autostartLocation(), ec};
        }
    }
    if (failed) {
        return failed->text();
    }
    // Waited for, so that the helper answers (--status, the browser) once install returns.
    std::string why;
    if (!startHelper(HelperStart::system(), why)) {
        return "cannot start the helper " + pathText(helperExe()) + ": " + why;
    }
    return std::nullopt;
}

std::vector<std::string> uninstall() {
    std::vector<std::string> problems;
    // Checked (and closed to others) as the helper does, but never made: with no folder
    // there is no helper to stop. In a folder that fails the check no helper of this user
    // runs, and nothing in it is read.
    const auto dir = state::configDir();
    std::error_code exists;
    bool usable = !dir.empty() && fs::exists(fs::symlink_status(dir, exists));
    if (usable) {
        if (auto ec = util::ownDir(dir, true)) {
            problems.push_back(configDirProblem(ec));
            usable = false;
        }
    }
    state::quitRunning();
    for (const auto& e : unregisterNativeHost()) {
        problems.push_back(e.text());
    }
    if (auto ec = setAutostart(false)) {
        problems.push_back(
            StepError{"remove the start-on-login entry", autostartLocation(), ec}.text());
    }
    // With the registration and the entry gone nothing starts a new helper; one that was
    // starting already (from the browser, at log-in, by install) is stopped too.
    if (!stopHelpers()) {
        problems.push_back("cannot stop the helper of " + pathText(state::configDir()) +
                           ": it still runs and does not answer");
        return problems;
    }
    std::error_code ec;
    auto state = state::statePath();
    if (usable && !fs::remove(state, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        problems.push_back(StepError{"remove the state file", pathText(state), ec}.text());
    }
    return problems;
}

}  // namespace vkch::desktop
