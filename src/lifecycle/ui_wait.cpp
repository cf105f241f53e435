#include "lifecycle/ui.hpp"

namespace vkch::lifecycle {

// Without a tray the main thread only waits for a stop cause.
void runUI(control::Control& c, util::OneShot& osSignal, const std::function<void()>& shutdown) {
    while (!c.quit.raised() && !osSignal.raised()) {
        // Both signals wake this thread themselves; the period only bounds a missed wake-up.
        if (c.quit.waitFor(std::chrono::milliseconds(200))) {
            break;
        }
        if (osSignal.waitFor(std::chrono::milliseconds(1))) {
            break;
        }
    }
    shutdown();
}

}  // namespace vkch::lifecycle
