#pragma once

// Debian's Chromium as the browser tests drive it: headless (the new mode, which also runs
// extensions), as root, on a machine whose network is closed.

#include <filesystem>
#include <string>
#include <vector>

namespace vkch::testing {

inline const char* const chromiumPath = "/usr/bin/chromium";

/// The command line of a headless run with its own (new, empty) profile folder. Without the
/// background-networking flags Chromium keeps trying Google's hosts, and every try is refused.
inline std::vector<std::string> chromiumHeadless(const std::filesystem::path& profile) {
    return {chromiumPath,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            "--user-data-dir=" + profile.string()};
}

}  // namespace vkch::testing
