#include "control/page.hpp"

namespace vkch::control {

SystemTexts systemTexts() {
#if defined(__APPLE__)
    return {"macOS", "run uninstall.command beside the program"};
#else
    // The package registers every browser system-wide and leaves with it; a copy built from
    // source undoes its own registration.
    return {"Linux",
            "sudo apt remove varnock-connect-helper for the package, or VarnockConnectHelper "
            "--uninstall"};
#endif
}

}  // namespace vkch::control
