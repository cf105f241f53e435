#pragma once

// The real helper executable as tests run it: a private user to run it as, a helper started
// in the background and waited for, and plain HTTP calls to its control server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport.hpp"

namespace vkch::testing {

/// A user of the helper, private to one test: a config directory, a home whose config
/// directory takes start-on-login entries and browser manifests, a PATH whose "xdg-open" and
/// "open" only record the address they are given (so no test opens a real browser), and a
/// session bus that does not exist (so a desktop's status-item host stays out of the tests).
/// Any helper still running for it is asked to quit when it goes away.
class HelperUser {
public:
    /// extraEnv is added to (or overrides) the environment described above.
    explicit HelperUser(const std::map<std::string, std::string>& extraEnv = {});
    ~HelperUser();
    HelperUser(const HelperUser&) = delete;
    HelperUser& operator=(const HelperUser&) = delete;

    /// Runs the executable with args to its end, with this user's environment.
    RunResult cli(std::vector<std::string> args, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    /// Starts the executable with args in the background, without waiting for anything;
    /// through launcher (a program and its arguments, such as prlimit) when one is given.
    std::unique_ptr<Process> start(std::vector<std::string> args = {"--background"},
                                   const std::vector<std::string>& launcher = {}) const;
    /// Whether a helper answers for this user ("--status" says it runs).
    bool helperRuns() const;

    /// The config directory the environment names now (a test may point it elsewhere).
    std::filesystem::path configDir() const;
    /// The user's XDG config directory, where start-on-login entries go.
    std::filesystem::path xdgConfig() const;
    /// state.json as JSON; nothing while it is absent or not JSON.
    std::optional<nlohmann::json> state() const;
    /// helper.log; empty while absent.
    std::string log() const;
    /// The addresses the opener was given so far, one a line.
    std::string opened() const;

    TempDir home;
    TempDir cfg;
    TempDir bin;
    std::map<std::string, std::string> env;
};

struct HttpReply {
    int status = 0;
    std::string head;  ///< status line and headers
    std::string body;
    /// The value of a header (first one, name case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

/// Sends one request (with "Connection: close") to 127.0.0.1:port and reads the reply.
/// headers with an empty value are left out; "Host" defaults to 127.0.0.1:port.
HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "");

/// A helper of its own private user, started with args (in the background by default), once
/// it has published its state and its control server accepts. Asked to quit (then killed)
/// when it goes away. launcher: as for HelperUser::start.
class RunningHelper {
public:
    explicit RunningHelper(const std::map<std::string, std::string>& extraEnv = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           std::vector<std::string> args = {"--background"},
                           const std::vector<std::string>& launcher = {});
    ~RunningHelper();
    RunningHelper(const RunningHelper&) = delete;
    RunningHelper& operator=(const RunningHelper&) = delete;

    /// Whether it came up; failure says why when not.
    bool up() const { return failure.empty(); }

    /// Calls the control API with the token; no Content-Type when contentType is empty.
    HttpReply api(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& contentType = "application/json") const;

    HelperUser user;
    std::unique_ptr<Process> proc;
    /// Empty once the helper is up; otherwise what went wrong and what it printed.
    std::string failure;
    std::uint16_t controlPort = 0;
    std::uint16_t proxyPort = 0;
    std::string token;
    std::string uiKey;
    /// The local proxy's password, from the key file.
    std::string localKey;
};

}  // namespace vkch::testing
