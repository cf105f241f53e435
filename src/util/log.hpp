#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace vkch::util {

/// Sends log lines to standard error (the default of every mode but the helper).
void logToStderr();
/// Sends log lines to an open file, which the log then owns and appends to.
void logToFile(std::FILE* f);
/// Sends log lines to the file at path, appended to and created owner-only, and keeps it
/// small: one already larger than rotateAbove bytes, and later whenever a line takes it past
/// that, becomes path + ".1" (replacing the older one) and a new file is begun. A rotation
/// that fails leaves the large file in use and is tried again once it has grown by another
/// rotateAbove. False, with lines then going nowhere, when the file cannot be opened.
bool logToRotatingFile(const std::filesystem::path& path, std::uintmax_t rotateAbove);
/// Drops every log line for the rest of the run.
void logToNowhere();

/// Writes one whole line: "YYYY/MM/DD hh:mm:ss " + message (+ "\n" unless it ends in one).
/// Never carries secrets, logins or upstream hosts: callers pass only fixed texts and codes.
/// At most logLinesPerMinute lines a minute are written (see LineBudget); the first line of
/// a later minute is preceded by one that says how many were held back.
void logLine(std::string_view message);

/// The same for the few lines of the program's own life (started and on which port,
/// stopped, a fatal error), which must outlast any flood: never held back, and not counted
/// against the others. Each is written a fixed number of times a run, so they cannot flood
/// the log themselves. Lines held back so far are told first, so that a log that ends
/// with "stopped" says what it dropped before.
void logLifecycle(std::string_view message);

/// The line as logLine would write it at local time t.
std::string formatLogLine(std::time_t t, std::string_view message);

/// The log's overall cap, for every sink.
inline constexpr unsigned logLinesPerMinute = 100;

/// Lets at most perMinute lines through in each minute, a minute beginning with the first line
/// after the previous one ended, so that nothing that provokes a line each time (an upstream
/// failing in ever new ways, a peer that keeps retrying) can flood the log.
class LineBudget {
public:
    explicit LineBudget(unsigned linesPerMinute) : perMinute(linesPerMinute) {}

    /// Whether a line at now may be written. held is the number of lines refused in the
    /// minute that ended before this one began, given once (0 otherwise).
    bool take(std::chrono::steady_clock::time_point now, std::uint64_t& held);
    /// The lines refused and not yet told by take; they are told only once.
    std::uint64_t untold();

private:
    unsigned perMinute;
    bool started = false;
    std::chrono::steady_clock::time_point minuteStart{};
    unsigned used = 0;
    std::uint64_t refused = 0;
};

}  // namespace vkch::util
