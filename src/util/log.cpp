#include "util/log.hpp"

#include <mutex>

namespace vkch::util {
namespace {

std::mutex logMu;
std::FILE* sink = stderr;
bool ownsSink = false;

void replaceSink(std::FILE* f, bool owns) {
    std::lock_guard lock(logMu);
    if (ownsSink && sink != nullptr) {
        std::fclose(sink);
    }
    sink = f;
    ownsSink = owns;
}

}  // namespace

void logToStderr() { replaceSink(stderr, false); }
void logToFile(std::FILE* f) { replaceSink(f, true); }
void logToNowhere() { replaceSink(nullptr, false); }

std::string formatLogLine(std::time_t t, std::string_view message) {
    std::tm tm{};
    {
        // localtime is not reentrant; the log mutex is not held here, so use our own.
        static std::mutex tmMu;
        std::lock_guard lock(tmMu);
        if (std::tm* p = std::localtime(&t)) {
            tm = *p;
        }
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp);
    line.append(message);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void logLine(std::string_view message) {
    std::string line = formatLogLine(std::time(nullptr), message);
    std::lock_guard lock(logMu);
    if (sink == nullptr) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), sink);
    std::fflush(sink);
}

}  // namespace vkch::util
