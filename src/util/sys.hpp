#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Small operating-system services that the portable code needs; one .cpp per platform.
namespace vkch::util {

/// The user's per-user configuration base (APPDATA, XDG_CONFIG_HOME or ~/.config,
/// ~/Library/Application Support), or nothing when it cannot be determined.
std::optional<std::filesystem::path> userConfigBase();

/// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);

/// Sets (value) or removes (nothing) an environment variable of this process.
void setEnv(const char* name, const std::optional<std::string>& value);

/// Path-valued environment variable (wide on Windows so that any path survives).
std::optional<std::filesystem::path> getEnvPath(const char* name);

/// Remembers the program name as started (argv[0]): the last fallback of selfExePath.
void setProgramName(std::string name);
const std::string& programName();

/// Full path of the running executable, symbolic links resolved; when that fails the
/// unresolved path, and when even that is unknown the program name as started.
std::filesystem::path selfExePath();

/// This process's ID.
std::int64_t processId();

/// Creates the directory and its parents, owner-only (0700) where modes exist.
std::error_code makePrivateDirs(const std::filesystem::path& dir);

/// Creates or truncates the file with the given mode and writes data whole.
std::error_code writeFileMode(const std::filesystem::path& file, std::string_view data, int mode);

/// Opens the file for appending, creating it owner-only (0600); nullptr on failure.
std::FILE* openAppendPrivate(const std::filesystem::path& file);

/// Renames over an existing target.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// Reads a whole file.
std::optional<std::string> readFile(const std::filesystem::path& file, std::error_code& ec);

/// Makes standard output and error reach the console the program was started from, when
/// they lead nowhere (a GUI program on Windows); does nothing elsewhere.
void attachParentConsole();

/// Switches standard input and output to binary mode (no newline translation).
void binaryStdio();

/// Makes a write to a connection or pipe whose reader has gone fail with an error instead of
/// ending the process (splice(2) into a reset socket raises SIGPIPE); nothing on Windows.
void ignoreBrokenPipe();

/// Hands the memory the allocator holds free back to the system, where the allocator can
/// (glibc keeps freed memory of a thread's heap resident until asked); nothing elsewhere.
void releaseFreeMemory();

/// Milliseconds since the Unix epoch.
std::int64_t unixMillis();

}  // namespace vkch::util
