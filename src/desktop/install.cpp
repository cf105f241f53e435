#include "desktop/install.hpp"

#include <nlohmann/json.hpp>

#include "desktop/platform.hpp"
#include "state/state.hpp"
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
fs::path helperExe() { return installDir() / ("VarnockConnectHelper" + std::string(exeSuffix())); }
fs::path hostExe() { return installDir() / ("vkchelper-host" + std::string(exeSuffix())); }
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

std::string StepError::text() const { return "cannot " + step + " " + where + ": " + ec.message(); }

std::optional<std::string> install(bool autostart) {
    state::quitRunning();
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
    if (!failed) {
        if (auto ec = spawnHelper()) {
            auto exe = helperExe().u8string();
            failed = StepError{"start the helper", std::string(exe.begin(), exe.end()), ec};
        }
    }
    if (failed) {
        return failed->text();
    }
    return std::nullopt;
}

std::vector<std::string> uninstall() {
    state::quitRunning();
    std::vector<std::string> problems;
    for (const auto& e : unregisterNativeHost()) {
        problems.push_back(e.text());
    }
    if (auto ec = setAutostart(false)) {
        problems.push_back(
            StepError{"remove the start-on-login entry", autostartLocation(), ec}.text());
    }
    std::error_code ec;
    auto state = state::statePath();
    if (!fs::remove(state, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        auto u8 = state.u8string();
        problems.push_back(
            StepError{"remove the state file", std::string(u8.begin(), u8.end()), ec}.text());
    }
    return problems;
}

}  // namespace vkch::desktop
