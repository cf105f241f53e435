/*
 * Turns the command line into one run mode and its exit status. The options are tested in a fixed
 * order and the first match wins, wherever it stands among the arguments: "--quit --status" only
 * prints the status. Modes that deal with a running helper look for it with state::aliveState, and
 * those that become the helper return the result of runHelper.
 */
#include <algorithm>
#include <cstdio>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "lifecycle/helper.hpp"
#include "nativehost/nativehost.hpp"
#include "state/state.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::lifecycle {
namespace {

bool has(const std::vector<std::string>& args, std::string_view opt) {
    return std::find(args.begin(), args.end(), opt) != args.end();
}

void usage() {
    std::printf(
        "%s v%s\n\n"
        "  (no arguments)     start the helper (or open its status page if it already runs)\n"
        "  --background       start the helper without opening the status page\n"
        "  --install          register with Chrome/Edge (native messaging), enable start on "
        "login, start it\n"
        "  --install --no-autostart\n"
        "  --uninstall        stop the helper and remove its registration and start-on-login "
        "entry\n"
        "  --status           print whether the helper runs (no secrets)\n"
        "  --open             open the status page\n"
        "  --quit             stop a running helper\n"
        "  --version\n",
        std::string(displayName).c_str(), std::string(version).c_str());
}

}  // namespace

int runMain(const std::vector<std::string>& args) {
    // Chrome starts a native messaging host with the extension's origin as an argument. This is
    // tested before the options because standard output then carries the messages, and printed
    // text would corrupt them. Searching backwards from position 0 matches only at the start of
    // the argument.
    bool nativeCaller = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a.rfind("chrome-extension://", 0) == 0;
    });
    if (nativeCaller) {
        return nativehost::runNativeHost(args);
    }
    // %s needs terminated text, which a string_view does not promise, hence the copies.
    const std::string name(displayName);
    const std::string ver(version);
    if (has(args, "--version") || has(args, "-v")) {
        util::attachParentConsole();
        std::printf("%s v%s\n", name.c_str(), ver.c_str());
        return 0;
    }
    if (has(args, "--help") || has(args, "-h")) {
        util::attachParentConsole();
        usage();
        return 0;
    }
    if (has(args, "--install")) {
        util::attachParentConsole();
        // A value here is the error text, so the true branch is the failure.
        if (auto err = desktop::install(!has(args, "--no-autostart"))) {
            std::fprintf(stderr, "install failed: %s\n", err->c_str());
            return 1;
        }
        std::printf("installed: %s v%s\n", name.c_str(), ver.c_str());
        return 0;
    }
    if (has(args, "--uninstall")) {
        util::attachParentConsole();
        // Uninstall carries on past what it cannot undo and says so; it still succeeds.
        for (const auto& problem : desktop::uninstall()) {
            std::fprintf(stderr, "uninstall: %s\n", problem.c_str());
        }
        std::printf("uninstalled: %s\n", name.c_str());
        return 0;
    }
    if (has(args, "--status")) {
        util::attachParentConsole();
        if (auto st = state::aliveState()) {
            std::printf(
                "running: v%s, local proxy 127.0.0.1:%lld (HTTP + SOCKS5, extension-only access "
                "key)\n",
                st->Version.c_str(), static_cast<long long>(st->ProxyPort));
            return 0;
        }
        std::printf("not running\n");
        // A status of its own lets a script tell "not running" from 0, running, and from 1, a
        // failure.
        return 3;
    }
    if (has(args, "--open")) {
        if (auto st = state::aliveState()) {
            desktop::openURL(state::pageOpenURL(*st));
            return 0;
        }
        return runHelper(true);
    }
    if (has(args, "--quit")) {
        util::attachParentConsole();
        if (!state::aliveState()) {
            // Nothing to stop counts as success, since the wanted state already holds.
            std::printf("not running\n");
            return 0;
        }
        state::quitRunning();
        // Asked and waited for, and it still answers: saying "stopped" would be wrong.
        if (state::aliveState()) {
            std::fprintf(stderr, "the helper did not stop\n");
            return 1;
        }
        std::printf("stopped\n");
        return 0;
    }
    if (has(args, "--background")) {
        return runHelper(false);
    }
    // Unknown options end here as well as an empty command line, so a misspelt option starts the
    // helper and asks for its page.
    return runHelper(true);
}

}  // namespace vkch::lifecycle
