#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "control/control.hpp"
#include "util/signal.hpp"

namespace vkch::lifecycle {

/// Shows the tray (where the system has one) and runs its loop on the calling thread until
/// the control API's quit signal, an OS signal, the user's "Quit" or the end of the
/// desktop session; runs shutdown exactly once and returns after it. The tray's tasks run
/// on ex, the network executor, which must keep running.
void runUI(control::Control& c, boost::asio::any_io_executor ex, util::OneShot& osSignal,
           const std::function<void()>& shutdown);

/// Shows a person who started the helper from the desktop why it could not start, where
/// the system has a way to (a message box on Windows); returns once they have seen it.
/// Elsewhere standard error carries it alone.
void tellStartFailure(const std::string& why);

}  // namespace vkch::lifecycle
