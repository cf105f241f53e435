#pragma once

#include <functional>

#include "control/control.hpp"
#include "util/signal.hpp"

namespace vkch::lifecycle {

/// Runs the tray loop on the calling thread until the control API's quit signal, an OS
/// signal or the user's "Quit"; then runs shutdown once and returns.
void runUI(control::Control& c, util::OneShot& osSignal, const std::function<void()>& shutdown);

}  // namespace vkch::lifecycle
