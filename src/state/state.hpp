#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

// The per-user files through which the program's processes find the running helper.
namespace vkch::state {

/// What a running helper publishes in state.json.
struct State {
    std::string Version;
    std::int64_t PID = 0;
    std::int64_t ProxyPort = 0;
    std::int64_t ControlPort = 0;
    std::string Token;
    std::string UIKey;
    std::int64_t StartedAt = 0;
};

/// VKCH_CONFIG_DIR when set and not empty; else the per-user config base (or the temp
/// directory) joined with Varnock/ConnectHelper. Never fails; creates nothing.
std::filesystem::path configDir();
std::filesystem::path statePath();

/// The file form: seven keys in fixed order, two-space indent, no trailing newline.
std::string encodeState(const State& st);
/// Parses the file form; unknown keys ignored, missing ones left empty. Errors: a parse
/// error, a wrongly typed value, or "incomplete state".
std::optional<State> decodeState(std::string_view text, std::string& err);

/// Publishes st atomically (temporary file + rename), owner-only.
std::error_code writeState(const State& st);
/// Reads and checks state.json; the error text in err on failure.
std::optional<State> readState(std::string& err);
/// The state of a helper that answers its authenticated ping within 1.5 s, or nothing.
std::optional<State> aliveState();

/// "http://127.0.0.1:<ControlPort>/?k=<UIKey>".
std::string uiURL(const State& st);

/// One authenticated request to the helper's control API, bounded by 5 s, reply body up to
/// 1 MiB decoded as a JSON object (whatever the HTTP status). Nothing on any failure.
std::optional<nlohmann::json> controlCall(const State& st, const std::string& method,
                                          const std::string& path,
                                          const std::optional<nlohmann::json>& body);

/// Asks a running helper to quit and waits (bounded) until it no longer answers.
void quitRunning();

/// The local access key file and its rules.
std::filesystem::path localKeyPath();
/// The key from the file when it holds at least 32 characters after trimming; otherwise a
/// new 48-digit key written to the file (owner-only). Errors only when writing fails.
std::optional<std::string> loadOrCreateLocalKey(std::error_code& ec);

/// The helper's log file: helper.log in the config directory.
std::filesystem::path logPath();
/// Points the process log at helper.log (rotated once when over 1 MiB), or at nothing.
void setupLog();

}  // namespace vkch::state
