#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/install.hpp"
#include "state/state.hpp"

namespace vkch::nativehost {

/// What the host needs from the rest of the program. The defaults are the real services;
/// tests replace them to reach every reply without a real helper.
struct HostServices {
    /// Finding, starting and waiting for the helper.
    desktop::HelperStart start;
    std::function<void(const std::string&)> openURL;
    /// The address that opens a helper's status page without its UI key.
    std::function<std::string(const state::State&)> pageURL = state::pageOpenURL;
    std::function<std::optional<nlohmann::json>(const state::State&, const std::string&,
                                                const std::string&,
                                                const std::optional<nlohmann::json>&)>
        call = state::controlCall;

    /// The real services.
    static HostServices system();
};

/// The state of a live helper, starting one and waiting for it when none answers. Errors:
/// the system's text for a failed start, the helper's own words when it ended without
/// starting, or "helper did not start".
std::optional<state::State> ensureHelper(const HostServices& sv, std::string& err);

/// The reply to one message (an object, as read from the browser).
nlohmann::json handleNative(const nlohmann::json& msg, const HostServices& sv);

/// The native-messaging host mode: checks the caller's origin among args, reads one framed
/// message from standard input, answers one frame on standard output. Returns the exit
/// status.
int runNativeHost(const std::vector<std::string>& args);

}  // namespace vkch::nativehost
