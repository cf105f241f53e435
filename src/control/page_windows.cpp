#include "control/page.hpp"

namespace vkch::control {

SystemTexts systemTexts() {
    // The installer registers with Settings > Apps; an unpacked copy undoes its own
    // registration.
    return {"Windows",
            "Settings > Apps, or VarnockConnectHelper.exe --uninstall for a copy you unpacked "
            "yourself"};
}

}  // namespace vkch::control
