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
fs::path manifestPath() { return installDir() / (std::string(nativeHostName) + ".json"); }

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

std::optional<std::string> install(bool autostart) {
    state::quitRunning();
    // The failing step's own error, as the command line prints it after "install failed: ".
    std::error_code ec = registerNativeHost();
    if (!ec) {
        ec = setAutostart(autostart);
    }
    if (!ec) {
        ec = spawnHelper();
    }
    if (ec) {
        return ec.message();
    }
    return std::nullopt;
}

void uninstall() {
    state::quitRunning();
    unregisterNativeHost();
    (void)setAutostart(false);
    std::error_code ec;
    fs::remove(state::statePath(), ec);
}

}  // namespace vkch::desktop
