#pragma once

#include <string>
#include <vector>

namespace vkch::nativehost {

/// The native-messaging host mode: checks the caller's origin among args, reads one framed
/// message from standard input, answers one frame on standard output. Returns the exit
/// status.
int runNativeHost(const std::vector<std::string>& args);

}  // namespace vkch::nativehost
