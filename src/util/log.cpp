#include "util/log.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "util/files.hpp"
#include "util/sys.hpp"

namespace vkch::util {
namespace {

std::mutex logMu;
std::FILE* sink = stderr;
bool ownsSink = false;
LineBudget budget{logLinesPerMinute};

// The rotating file, while the sink is one.
struct Rotation {
    std::filesystem::path path;
    std::uintmax_t above = 0;
    // The file's size as far as this process knows (another helper may append too).
    std::uintmax_t size = 0;
    // Where the next rotation is tried: above, or further on after one failed.
    std::uintmax_t at = 0;
};
std::optional<Rotation> rotation;

void closeSinkLocked() {
    if (ownsSink && sink != nullptr) {
        std::fclose(sink);
    }
    sink = nullptr;
    ownsSink = false;
}

void replaceSink(std::FILE* f, bool owns) {
    std::lock_guard lock(logMu);
    closeSinkLocked();
    sink = f;
    ownsSink = owns;
    rotation.reset();
    // A new destination starts with a whole minute's lines.
    budget = LineBudget{logLinesPerMinute};
}

std::uintmax_t plus(std::uintmax_t a, std::uintmax_t b) {
    return a > UINTMAX_MAX - b ? UINTMAX_MAX : a + b;
}

std::uintmax_t sizeOf(std::FILE* f) {
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    // A size that cannot be told is taken as too large, so that rotation is tried.
    return n < 0 ? UINTMAX_MAX : static_cast<std::uintmax_t>(n);
}

// Closes the file, renames it to its ".1" name and begins a new one. The file is closed
// first since Windows renames no file that is open.
void rotateLocked() {
    auto& r = *rotation;
    closeSinkLocked();
    auto old = r.path;
    old += ".1";
    const bool renamed = !replaceFile(r.path, old);
    if (std::FILE* f = openAppendPrivate(r.path)) {
        sink = f;
        ownsSink = true;
        r.size = sizeOf(f);
    } else {
        rotation.reset();
        return;
    }
    r.at = renamed ? r.above : plus(r.size, r.above);
}

void writeLocked(const std::string& line) {
    if (sink == nullptr) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), sink);
    std::fflush(sink);
    if (rotation) {
        rotation->size = plus(rotation->size, line.size());
        if (rotation->size > rotation->at) {
            rotateLocked();
        }
    }
}

}  // namespace

bool LineBudget::take(std::chrono::steady_clock::time_point now, std::uint64_t& held) {
    held = 0;
    if (!started || now - minuteStart >= std::chrono::minutes(1)) {
        held = refused;
        refused = 0;
        used = 0;
        minuteStart = now;
        started = true;
    }
    if (used >= perMinute) {
        ++refused;
        return false;
    }
    ++used;
    return true;
}

std::uint64_t LineBudget::untold() { return std::exchange(refused, 0); }

void logToStderr() { replaceSink(stderr, false); }
void logToFile(std::FILE* f) { replaceSink(f, true); }
void logToNowhere() { replaceSink(nullptr, false); }

bool logToRotatingFile(const std::filesystem::path& path, std::uintmax_t rotateAbove) {
    std::FILE* f = openAppendPrivate(path);
    replaceSink(f, f != nullptr);
    if (f == nullptr) {
        return false;
    }
    std::lock_guard lock(logMu);
    rotation = Rotation{path, rotateAbove, sizeOf(f), rotateAbove};
    if (rotation->size > rotation->at) {
        rotateLocked();
    }
    return true;
}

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
    const auto now = std::time(nullptr);
    std::string line = formatLogLine(now, message);
    std::lock_guard lock(logMu);
    std::uint64_t held = 0;
    const bool take = budget.take(std::chrono::steady_clock::now(), held);
    if (held != 0) {
        writeLocked(formatLogLine(
            now, "log: " + std::to_string(held) + " lines held back in the minute before"));
    }
    if (take) {
        writeLocked(line);
    }
}

void logLifecycle(std::string_view message) {
    const auto now = std::time(nullptr);
    std::string line = formatLogLine(now, message);
    std::lock_guard lock(logMu);
    if (auto held = budget.untold()) {
        writeLocked(formatLogLine(now, "log: " + std::to_string(held) + " lines held back"));
    }
    writeLocked(line);
}

}  // namespace vkch::util
