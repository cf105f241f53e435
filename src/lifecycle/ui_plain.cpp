#include "lifecycle/tray.hpp"
#include "lifecycle/ui.hpp"

namespace vkch::lifecycle {

// No tray on this system: the main thread only waits for a stop cause.
void runUI(control::Control& c, boost::asio::any_io_executor, util::OneShot& osSignal,
           const std::function<void()>& shutdown) {
    waitLoop(c, osSignal, shutdown);
}

void tellStartFailure(const std::string&) {}

}  // namespace vkch::lifecycle
