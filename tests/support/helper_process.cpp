/*
 * Sets up a throwaway user for the helper program, runs it as that user and talks to its control
 * port over plain HTTP. HelperUser builds an environment of temporary folders that is handed to
 * each process it starts, so the test's own environment stays as it is. RunningHelper starts a
 * helper on top of it, polls state.json until the control port accepts connections, and then keeps
 * the ports and keys that api() needs.
 */
#include "helper_process.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "state/control_api.hpp"

namespace vkch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A missing file reads as an empty string and not as an error; state(), log() and opened() rely on
// that.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// The two scripts take the place of the desktop's openers, as their folder comes first in PATH.
// They append each argument as a line to the file "opened" and start no browser.
HelperUser::HelperUser(const std::map<std::string, std::string>& extraEnv) {
    fs::create_directories(bin.path());
    for (const char* name : {"xdg-open", "open"}) {
        auto p = bin.path() / name;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '"
                         << (home.path() / "opened").string() << "'\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    env = {{"VKCH_CONFIG_DIR", cfg.str()},
           {"HOME", home.str()},
           {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
           {"PATH", bin.str() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
           {"VKCH_ALLOW_LOCAL_UPSTREAM", "1"}};
    // Applied last, so a caller can replace any of the values above. configDir() and xdgConfig()
    // read the map and follow such a change.
    for (const auto& [k, v] : extraEnv) {
        env[k] = v;
    }
}

// Sent whether or not a helper runs, and the result is ignored. Members are destroyed after this
// body, so the folders still exist while --quit looks for the helper.
HelperUser::~HelperUser() { cli({"--quit"}); }

RunResult HelperUser::cli(std::vector<std::string> args, const std::string& input,
                          std::chrono::milliseconds timeout) const {
    args.insert(args.begin(), helperExe().string());
    return run(args, input, env, timeout);
}

std::unique_ptr<Process> HelperUser::start(std::vector<std::string> args,
                                           const std::vector<std::string>& launcher) const {
    args.insert(args.begin(), helperExe().string());
    // Inserted after the program but at the front, so launcher {"a", "b"} gives: a b program args.
    args.insert(args.begin(), launcher.begin(), launcher.end());
    return std::make_unique<Process>(args, env);
}

bool HelperUser::helperRuns() const { return cli({"--status"}).status == 0; }

fs::path HelperUser::configDir() const { return env.at("VKCH_CONFIG_DIR"); }

fs::path HelperUser::xdgConfig() const { return env.at("XDG_CONFIG_HOME"); }

std::optional<nlohmann::json> HelperUser::state() const {
    // An absent or half-written file does not parse and gives nullopt, which lets callers poll.
    // Valid JSON of another type is returned as it is.
    auto j = nlohmann::json::parse(readFile(configDir() / "state.json"), nullptr, false);
    if (j.is_discarded()) {
        return std::nullopt;
    }
    return j;
}

std::string HelperUser::log() const { return readFile(configDir() / "helper.log"); }

std::string HelperUser::opened() const { return readFile(home.path() / "opened"); }

// Finds the first header of that name, in any case. The search starts at the first line break and
// so skips the status line; the last header has no line break after it and runs to the end of
// head.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    std::string want = lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        auto end = head.find("\r\n", pos + 2);
        auto line =
            head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        if (lower(line.substr(0, want.size())) == want) {
            auto v = line.substr(want.size());
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
        pos = end;
    }
    return std::nullopt;
}

HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers, const std::string& body) {
    if (!headers.count("Host")) {
        headers["Host"] = state::controlHost(port);
    }
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) {
        // A header with an empty value is left out altogether, which is how api() sends no
        // Content-Type.
        if (!v.empty()) {
            req += k + ": " + v + "\r\n";
        }
    }
    if (!body.empty() || method == "POST") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The server closes the connection after its reply, so recvAll can read to the end without
    // looking at a length.
    req += "Connection: close\r\n\r\n" + body;
    TcpClient c(port);
    HttpReply r;
    if (!c.connected() || !c.send(req)) {
        return r;
    }
    auto all = c.recvAll(30s);
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos) {
        r.head = all;
        return r;
    }
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the first 9 characters are the version and a space, so the 3 from
    // position 9 are "200". The size check keeps that range inside the string.
    if (r.head.size() > 12 && r.head.starts_with("HTTP/1.")) {
        r.status = std::stoi(r.head.substr(9, 3));
    }
    return r;
}

RunningHelper::RunningHelper(const std::map<std::string, std::string>& extraEnv,
                             std::chrono::milliseconds timeout, std::vector<std::string> args,
                             const std::vector<std::string>& launcher)
    : user(extraEnv), proc(user.start(std::move(args), launcher)) {
    nlohmann::json st;
    // Fills st on each round, and the values of the successful round are used below. The range is
    // checked before the cast, as 70000 would wrap to port 4464.
    bool published = eventually(
        [&] {
            st = user.state().value_or(nullptr);
            auto port = st.is_object() ? st.value("controlPort", 0) : 0;
            return port > 0 && port < 65536 && waitForPort(static_cast<std::uint16_t>(port), 100ms);
        },
        timeout);
    // A start that fails is reported through failure and not thrown, so the test has to look at it
    // before using the ports and keys.
    if (!published) {
        failure = "the helper did not come up: " + proc->err();
        return;
    }
    controlPort = static_cast<std::uint16_t>(st["controlPort"].get<int>());
    proxyPort = static_cast<std::uint16_t>(st.value("proxyPort", 0));
    token = st.value("token", "");
    uiKey = st.value("uiKey", "");
    localKey = readFile(user.configDir() / "local-access-key");
    while (!localKey.empty() && std::isspace(static_cast<unsigned char>(localKey.back()))) {
        localKey.pop_back();
    }
}

// A helper that has already ended is not asked again here. Otherwise the wait lets it finish
// before the members, and with them the folders, are destroyed.
RunningHelper::~RunningHelper() {
    if (proc->running()) {
        user.cli({"--quit"}, "", 30s);
        proc->wait(20s);
    }
}

HttpReply RunningHelper::api(const std::string& method, const std::string& path,
                             const std::string& body, const std::string& contentType) const {
    return httpCall(controlPort, method, path,
                    {{state::header::token, token}, {"Content-Type", contentType}}, body);
}

}  // namespace vkch::testing
