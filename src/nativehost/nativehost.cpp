/*
 * Turns one message from the browser into one request to the helper's control API and writes one
 * framed answer back. runNativeHost checks the caller's origin before it reads anything, then
 * hands the message to handleNative, which gets a live helper, looks the command up in a fixed
 * table, has the entry build the request body and makes the call. The helper's reply is passed on
 * as it came, even when it reports an error. handleNative reaches the helper and the browser only
 * through HostServices, so its steps run the same with replaced services.
 */
#include "nativehost/nativehost.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "nativehost/framing.hpp"
#include "state/control_api.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::nativehost {
using nlohmann::json;
using state::State;

namespace {

constexpr std::string_view originPrefix = "chrome-extension://";

// The two refusals that runNativeHost writes before it calls handleNative are not built here and
// carry no version.
json failure(const std::string& error) {
    return json{{"ok", false}, {"error", error}, {"version", std::string(version)}};
}

bool callerAllowed(const std::vector<std::string>& args) {
    // Only the first argument with the prefix counts: if it is not in the allowed list, later ones
    // are not tried. The whole argument must equal a list entry, so a difference in case or a
    // final slash refuses it.
    auto it = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a.rfind(originPrefix, 0) == 0; });
    if (it == args.end()) {
        return false;
    }
    auto origins = desktop::allowedOrigins();
    return std::find(origins.begin(), origins.end(), *it) != origins.end();
}

// Makes a command's request body from the browser's message; what is missing when the
// message lacks what the command needs.
using MakeBody = std::optional<std::string_view> (*)(const json& msg, std::optional<json>& body);

std::optional<std::string_view> noBody(const json&, std::optional<json>&) { return std::nullopt; }

std::optional<std::string_view> emptyBody(const json&, std::optional<json>& body) {
    body = json::object();
    return std::nullopt;
}

// The settings pass unchanged: the control API is the one that checks them.
std::optional<std::string_view> upstreamBody(const json& msg, std::optional<json>& body) {
    auto it = msg.find("upstream");
    if (it == msg.end() || !it->is_object()) {
        return "missing upstream";
    }
    body = *it;
    return std::nullopt;
}

// Anything but a true "enabled" switches start-on-login off.
std::optional<std::string_view> autostartBody(const json& msg, std::optional<json>& body) {
    auto it = msg.find("enabled");
    // The type is tested before get<bool>, which throws on other types; "yes" or 1 thus gives
    // false, not an exception.
    bool enabled = it != msg.end() && it->is_boolean() && it->get<bool>();
    body = json{{"enabled", enabled}};
    return std::nullopt;
}

// A browser command and the control API request it becomes.
struct Command {
    std::string_view name;
    const char* method;
    const char* path;
    MakeBody body;
    bool opensPage;  ///< opens the status page before the request
};

// Keep the size equal to the number of entries. A spare element would be zeroed, its empty name
// would match a message without "cmd", and handleNative would then call a null body function.
constexpr std::array<Command, 6> commands{{
    {"hello", "GET", state::route::status, &noBody, false},
    {"status", "GET", state::route::status, &noBody, false},
    {"set", "POST", state::route::upstream, &upstreamBody, false},
    {"clear", "POST", state::route::clear, &emptyBody, false},
    {"autostart", "POST", state::route::autostart, &autostartBody, false},
    {"openui", "GET", state::route::status, &noBody, true},
}};

const Command* findCommand(std::string_view name) {
    for (const auto& c : commands) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

HostServices HostServices::system() {
    HostServices sv;
    sv.start = desktop::HelperStart::system();
    sv.openURL = desktop::openURL;
    return sv;
}

std::optional<State> ensureHelper(const HostServices& sv, std::string& err) {
    if (auto st = sv.start.alive()) {
        return st;
    }
    return desktop::startHelper(sv.start, err);
}

json handleNative(const json& msg, const HostServices& sv) {
    std::string cmd;
    if (auto it = msg.find("cmd"); it != msg.end() && it->is_string()) {
        cmd = it->get<std::string>();
    }
    std::string err;
    // This comes before the lookup, so even an unknown command starts a helper, and a failed start
    // is reported instead of the command's own error.
    auto st = ensureHelper(sv, err);
    if (!st) {
        return failure("helper not running: " + err);
    }
    const Command* c = findCommand(cmd);
    if (c == nullptr) {
        return failure("unknown command");
    }
    // Stays empty for commands without a body, which differs from the empty object that "clear"
    // sends.
    std::optional<json> body;
    if (auto lacking = c->body(msg, body)) {
        return failure(std::string(*lacking));
    }
    if (c->opensPage) {
        sv.openURL(sv.pageURL(*st));
    }
    auto reply = sv.call(*st, c->method, c->path, body);
    if (!reply) {
        return failure("helper did not answer");
    }
    return *reply;
}

int runNativeHost(const std::vector<std::string>& args) {
    // The frame's length bytes and JSON whitespace must pass untranslated.
    util::binaryStdio();
    auto out = fileWriter(stdout);
    if (!callerAllowed(args)) {
        // Standard input stays unread: a refused caller gets nothing from us but this.
        (void)writeNativeMsg(out, json{{"ok", false}, {"error", "caller not allowed"}});
        return 1;
    }
    json msg;
    if (readNativeMsg(fileReader(stdin), msg) != FrameError::none) {
        (void)writeNativeMsg(out, json{{"ok", false}, {"error", "bad message"}});
        return 1;
    }
    (void)writeNativeMsg(out, handleNative(msg, HostServices::system()));
    return 0;
}

}  // namespace vkch::nativehost
