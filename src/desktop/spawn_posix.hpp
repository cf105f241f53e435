#pragma once

#include <string>
#include <system_error>
#include <vector>

// Starting a program that outlives us: own session, standard streams on /dev/null, no
// inherited descriptors, and nothing left for the caller to wait for.
namespace vkch::desktop {

enum class DetachMode {
    /// posix_spawn with a new session; a short-lived thread reaps the child when it ends.
    spawnSetsid,
    /// fork, setsid, fork again and exec; the grandchild belongs to init from the start.
    doubleFork,
};

/// The mode used where none is asked for: spawnSetsid where the system has it.
DetachMode defaultDetachMode();

/// Starts program with args. searchPath looks the program up in PATH. The error only when
/// the program could not be started (not found, not executable, ...).
std::error_code startDetached(const std::string& program, const std::vector<std::string>& args,
                              bool searchPath, DetachMode mode);

}  // namespace vkch::desktop
