#include "nativehost/nativehost.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "nativehost/framing.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::nativehost {
using nlohmann::json;
using state::State;

namespace {

constexpr std::string_view originPrefix = "chrome-extension://";

json failure(const std::string& error) {
    return json{{"ok", false}, {"error", error}, {"version", std::string(version)}};
}

bool callerAllowed(const std::vector<std::string>& args) {
    auto it = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a.rfind(originPrefix, 0) == 0; });
    if (it == args.end()) {
        return false;
    }
    auto origins = desktop::allowedOrigins();
    return std::find(origins.begin(), origins.end(), *it) != origins.end();
}

}  // namespace

HostServices HostServices::system() {
    HostServices sv;
    sv.spawn = desktop::spawnHelper;
    sv.openURL = desktop::openURL;
    sv.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return sv;
}

std::optional<State> ensureHelper(const HostServices& sv, std::string& err) {
    if (auto st = sv.alive()) {
        return st;
    }
    if (auto ec = sv.spawn()) {
        err = ec.message();
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + sv.startWait;
    while (std::chrono::steady_clock::now() < deadline) {
        sv.sleep(sv.pollEvery);
        if (auto st = sv.alive()) {
            return st;
        }
    }
    err = "helper did not start";
    return std::nullopt;
}

json handleNative(const json& msg, const HostServices& sv) {
    std::string cmd;
    if (auto it = msg.find("cmd"); it != msg.end() && it->is_string()) {
        cmd = it->get<std::string>();
    }
    std::string err;
    auto st = ensureHelper(sv, err);
    if (!st) {
        return failure("helper not running: " + err);
    }

    std::string method = "GET";
    std::string path;
    std::optional<json> body;
    if (cmd == "hello" || cmd == "status") {
        path = "/api/status";
    } else if (cmd == "set") {
        auto it = msg.find("upstream");
        if (it == msg.end() || !it->is_object()) {
            return failure("missing upstream");
        }
        method = "POST";
        path = "/api/upstream";
        body = *it;
    } else if (cmd == "clear") {
        method = "POST";
        path = "/api/clear";
        body = json::object();
    } else if (cmd == "autostart") {
        auto it = msg.find("enabled");
        bool enabled = it != msg.end() && it->is_boolean() && it->get<bool>();
        method = "POST";
        path = "/api/autostart";
        body = json{{"enabled", enabled}};
    } else if (cmd == "openui") {
        sv.openURL(sv.pageURL(*st));
        path = "/api/status";
    } else {
        return failure("unknown command");
    }

    auto reply = sv.call(*st, method, path, body);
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
