#include "lifecycle/tray.hpp"

namespace vkch::lifecycle {

void waitLoop(control::Control& c, util::OneShot& osSignal, const std::function<void()>& finish) {
    while (!c.quit.raised() && !osSignal.raised()) {
        // Both signals wake this thread themselves; the period only bounds a missed wake-up.
        if (c.quit.waitFor(std::chrono::milliseconds(200))) {
            break;
        }
        if (osSignal.waitFor(std::chrono::milliseconds(1))) {
            break;
        }
    }
    finish();
}

}  // namespace vkch::lifecycle
