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

/// Where per-user files go when userConfigBase() is unknown: on POSIX the per-user runtime
/// directory (XDG_RUNTIME_DIR) or the home directory of the user database, never a directory
/// that other users share; on Windows the user's own temporary directory. Nothing when there
/// is none.
std::optional<std::filesystem::path> userFallbackBase();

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

/// Makes standard output and error reach the console the program was started from, when
/// they lead nowhere (a GUI program on Windows); does nothing elsewhere.
void attachParentConsole();

/// Switches standard input and output to binary mode (no newline translation).
void binaryStdio();

/// Makes a write to a connection or pipe whose reader has gone fail with an error instead of
/// ending the process (splice(2) into a reset socket raises SIGPIPE); nothing on Windows.
void ignoreBrokenPipe();

/// Raises this process's soft limit of open descriptors as far as its hard limit allows, and
/// returns the soft limit now in force; 0 where there is no such limit (Windows, whose
/// sockets are not counted against one) or it cannot be read. Every connection holds one,
/// and any local account can open connections. The program waits on its sockets with epoll
/// or kqueue, never select, so descriptors past 1024 are safe.
std::uint64_t raiseOpenFileLimit();

/// Whether raiseOpenFileLimit changed the limit this process started with.
bool limitsRaised();

/// Sets the limits raiseOpenFileLimit changed back to what this process started with; true
/// when there was nothing to set back or it worked. For a child between fork and exec (a
/// single system call), so that programs started from here (the browser an address opens
/// in) get what this process was given, not what it asked for itself. Nothing on Windows.
bool restoreStartLimits();

/// The soft limit of open descriptors in force; 0 where there is none or it cannot be read.
std::uint64_t openFileLimit();

/// Hands the memory the allocator holds free back to the system, where the allocator can
/// (glibc keeps freed memory of a thread's heap resident until asked); nothing elsewhere.
void releaseFreeMemory();

/// Whether this is the Windows build running under Wine, which emulates some system services
/// only in part (socket owners, ACLs of folders it maps from Unix modes); false elsewhere.
bool runningUnderWine();

/// Milliseconds since the Unix epoch.
std::int64_t unixMillis();

}  // namespace vkch::util
