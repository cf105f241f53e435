#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/sys.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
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
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg);
    }
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return fs::path(*home) / ".config";
#endif
}

fs::path selfExePath() {
    std::error_code ec;
#if defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) == 0) {
        auto p = fs::path(buf);
        auto r = fs::canonical(p, ec);
        return ec ? p : r;
    }
#else
    auto r = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        return r;
    }
#endif
    return fs::path(programName());
}

std::int64_t processId() { return static_cast<std::int64_t>(::getpid()); }

std::error_code makePrivateDirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        return {};
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto e = makePrivateDirs(dir.parent_path())) {
            return e;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return {errno, std::generic_category()};
    }
    return {};
}

std::error_code writeFileMode(const fs::path& file, std::string_view data, int mode) {
    int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    // An existing file keeps its old mode through open(); make it what the caller asked.
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::error_code e(errno, std::generic_category());
            ::close(fd);
            return e;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

std::FILE* openAppendPrivate(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

std::error_code replaceFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

void attachParentConsole() {}
void binaryStdio() {}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vkch::util
