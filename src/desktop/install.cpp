#include "desktop/install.hpp"

#include "desktop/platform.hpp"
#include "util/sys.hpp"

namespace vkch::desktop {
namespace fs = std::filesystem;

fs::path selfPath() { return util::selfExePath(); }
fs::path installDir() { return selfPath().parent_path(); }
fs::path helperExe() { return installDir() / "VarnockConnectHelper.exe"; }
fs::path hostExe() { return installDir() / "vkchelper-host.exe"; }
fs::path manifestPath() { return installDir() / "com.varnock.connect_helper.json"; }

std::string nmManifest(const fs::path&) { return {}; }

// Placeholder until install lands.
std::optional<std::string> install(bool) { return std::string("not available yet"); }
void uninstall() {}

}  // namespace vkch::desktop
