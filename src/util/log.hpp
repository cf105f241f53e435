#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace vkch::util {

/// Sends log lines to standard error (the default of every mode but the helper).
void logToStderr();
/// Sends log lines to an open file, which the log then owns and appends to.
void logToFile(std::FILE* f);
/// Drops every log line for the rest of the run.
void logToNowhere();

/// Writes one whole line: "YYYY/MM/DD hh:mm:ss " + message (+ "\n" unless it ends in one).
/// Never carries secrets, logins or upstream hosts: callers pass only fixed texts and codes.
void logLine(std::string_view message);

/// The line as logLine would write it at local time t.
std::string formatLogLine(std::time_t t, std::string_view message);

}  // namespace vkch::util
