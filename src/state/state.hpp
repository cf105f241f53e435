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

/// VKCH_CONFIG_DIR when set and not empty; else the per-user config base (or, when that is
/// unknown, the user's runtime or home directory on POSIX, the user's temporary directory on
/// Windows) joined with Varnock/ConnectHelper; empty when there is none. Creates nothing.
std::filesystem::path configDir();
std::filesystem::path statePath();

/// Creates the config directory (owner-only) when it is missing, checks that it is this
/// user's own and that no other account can change the way to it (see util::ownDir), and
/// closes it to others when it is open: its files carry the control token and the local key.
/// Errors: the system's, or why the directory cannot be made private.
std::error_code prepareConfigDir();

/// The file form: seven keys in fixed order, two-space indent, no trailing newline.
std::string encodeState(const State& st);
/// Parses the file form; unknown keys ignored, missing ones left empty. Errors: a parse
/// error, a wrongly typed value, or "incomplete state".
std::optional<State> decodeState(std::string_view text, std::string& err);

/// Publishes st atomically (temporary file + rename), owner-only.
std::error_code writeState(const State& st);
/// Reads and checks state.json, only when the directory and the file are the user's own;
/// the error text in err on failure.
std::optional<State> readState(std::string& err);
/// The state of a helper that proves itself within 1.5 s, or nothing. The ping carries a
/// fresh nonce and no token; only the holder of the state's token can answer it with the
/// proof for that port (pingProof), so a program that took over a stale control port gets
/// nothing it could use, and is not taken for the helper. Where the system tells who holds a
/// socket, the far end must also be found to be this user's.
std::optional<State> aliveState();

/// "http://127.0.0.1:<ControlPort>/?k=<UIKey>".
std::string uiURL(const State& st);

/// An address that opens the status page of the helper st without its UI key: one with a
/// one-time code that the helper exchanges for the keyed address, so that no secret stands
/// on the command line of the browser that opens it. When no code can be had, the page's
/// bare address (which asks to be opened from the app).
std::string pageOpenURL(const State& st);

/// One authenticated request to the helper's control API: on a connection that has first
/// proven itself as aliveState's ping does (1.5 s), the request with the token (5 s), reply
/// body up to 1 MiB decoded as a JSON object (whatever the HTTP status). Nothing on any
/// failure; the token is sent only after the proof.
std::optional<nlohmann::json> controlCall(const State& st, const std::string& method,
                                          const std::string& path,
                                          const std::optional<nlohmann::json>& body);

/// Asks a running helper to quit and waits (bounded) until it no longer answers.
void quitRunning();

/// The local access key file and its rules.
std::filesystem::path localKeyPath();
/// The key from the file when it holds at least 32 characters after trimming, all printable
/// ASCII (a key of other bytes could never be sent as a proxy password); otherwise a new
/// 48-digit key written to the file (owner-only). Errors only when writing fails.
std::optional<std::string> loadOrCreateLocalKey(std::error_code& ec);

/// The key rule for the key file's text: trimmed, at least 32 characters, all printable
/// ASCII; nothing otherwise.
std::optional<std::string> keyFromFile(std::string_view text);

/// The helper's log file: helper.log in the config directory.
std::filesystem::path logPath();
/// Points the process log at helper.log, or at nothing. The file becomes helper.log.1 when it
/// is over 1 MiB at start, and whenever a line takes it past that while the helper runs.
void setupLog();

}  // namespace vkch::state
