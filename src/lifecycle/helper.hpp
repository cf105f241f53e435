#pragma once

#include <string>
#include <vector>

namespace vkch::lifecycle {

/// The helper run mode. Returns 0 when the helper stopped or deferred to a running one;
/// fatal start-up errors end the process with status 1 from inside.
int runHelper(bool openPage);

/// Picks the run mode from the arguments (program name excluded) and runs it; returns the
/// process exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace vkch::lifecycle
