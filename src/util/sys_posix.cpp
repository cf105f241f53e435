/*
 * Answers the sys.hpp calls on POSIX systems, mostly with a system call or an environment lookup
 * each. The descriptor limit is the one piece of state kept here: raiseOpenFileLimit saves the
 * starting values in startLimit, and limitsRaised and restoreStartLimits go by whether that is
 * filled.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "util/sys.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/syslimits.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vkch::util {
namespace fs = std::filesystem;

void setEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<fs::path> getEnvPath(const char* name) {
    auto v = getEnv(name);
    if (!v) {
        return std::nullopt;
    }
    return fs::path(*v);
}

std::optional<fs::path> userConfigBase() {
    auto home = getEnv("HOME");
#if defined(__APPLE__)
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return fs::path(*home) / "Library" / "Application Support";
#else
    auto xdg = getEnv("XDG_CONFIG_HOME");
    // A relative value is passed over, since it would make the folder depend on the working
    // directory: XDG_CONFIG_HOME=conf with HOME=/home/a gives /home/a/.config.
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg);
    }
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return fs::path(*home) / ".config";
#endif
}

std::optional<fs::path> userFallbackBase() {
    auto runtime = getEnv("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
        return fs::path(*runtime);
    }
    // Asks the user database by effective user ID, so a home is found even with HOME unset. The
    // entry lies in storage that a later getpwuid call may overwrite, so the path is copied out at
    // once.
    if (const passwd* pw = ::getpwuid(::geteuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return fs::path(pw->pw_dir);
    }
    return std::nullopt;
}

fs::path selfExePath() {
    std::error_code ec;
#if defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    // Non-zero means the path did not fit in buf; the program name is then the answer.
    if (_NSGetExecutablePath(buf, &size) == 0) {
        auto p = fs::path(buf);
        auto r = fs::canonical(p, ec);
        return ec ? p : r;
    }
#else
    // The kernel keeps this link pointing at the resolved file, so no canonical step is needed;
    // without /proc the read fails and the program name is used.
    auto r = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        return r;
    }
#endif
    return fs::path(programName());
}

std::int64_t processId() { return static_cast<std::int64_t>(::getpid()); }

void attachParentConsole() {}
void binaryStdio() {}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

std::uint64_t openFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 0;
    }
    // Unlimited becomes the largest value, because 0 already means the limit could not be read.
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

namespace {
// The limit this process was started with, once it raised its own; read by the programs it
// starts afterwards, which must not inherit what the helper asked for itself.
std::optional<rlimit> startLimit;
}  // namespace

std::uint64_t raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 0;
    }
    rlim_t want = lim.rlim_max;
#if defined(__APPLE__)
    // macOS reports an unlimited hard limit but refuses a soft one past OPEN_MAX.
    if (want == RLIM_INFINITY || want > OPEN_MAX) {
        want = OPEN_MAX;
    }
#endif
    // With a soft limit of 1024 and a hard one of 4096, the soft limit becomes 4096 and startLimit
    // keeps 1024 and 4096. An unlimited hard limit leaves the soft one as it is.
    if (want != RLIM_INFINITY && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        const rlimit given = lim;
        lim.rlim_cur = want;
        // Saved only after a successful change, and only once, so a later call cannot replace the
        // starting values with raised ones.
        if (::setrlimit(RLIMIT_NOFILE, &lim) == 0 && !startLimit) {
            startLimit = given;
        }
    }
    // Read afresh, so a refused setrlimit reports the old limit.
    return openFileLimit();
}

bool restoreStartLimits() { return !startLimit || ::setrlimit(RLIMIT_NOFILE, &*startLimit) == 0; }

bool limitsRaised() { return startLimit.has_value(); }

bool runningUnderWine() { return false; }

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vkch::util
