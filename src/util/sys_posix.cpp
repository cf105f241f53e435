#include <fcntl.h>
#include <pwd.h>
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

std::optional<fs::path> userFallbackBase() {
    auto runtime = getEnv("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
        return fs::path(*runtime);
    }
    if (const passwd* pw = ::getpwuid(::geteuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return fs::path(pw->pw_dir);
    }
    return std::nullopt;
}

namespace {

std::error_code errnoCode() { return {errno, std::generic_category()}; }

class PrivateDirCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "private-dir"; }
    std::string message(int c) const override {
        switch (c) {
            case 1:
                return "not a directory";
            case 2:
                return "owned by another user";
            default:
                return "open to other users";
        }
    }
};

std::error_code privateDirError(int c) {
    static const PrivateDirCategory cat;
    return {c, cat};
}

}  // namespace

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

std::error_code ownDir(const fs::path& dir, bool closeIt) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return errnoCode();
    }
    if (!S_ISDIR(st.st_mode)) {
        return privateDirError(1);
    }
    if (st.st_uid != ::geteuid()) {
        return privateDirError(2);
    }
    if (closeIt && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return privateDirError(3);
    }
    return {};
}

std::error_code writeFileMode(const fs::path& file, std::string_view data, int mode) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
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
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0 && errno == ELOOP && ::unlink(file.c_str()) == 0) {
        fd = ::open(file.c_str(), flags, 0600);
    }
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

namespace {

std::optional<std::string> readAll(const fs::path& file, bool ownOnly, std::error_code& ec) {
    ec.clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = errnoCode();
        return std::nullopt;
    }
    struct stat st {};
    if (ownOnly && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        ::close(fd);
        ec = privateDirError(2);
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ec = errnoCode();
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::string> readFile(const fs::path& file, std::error_code& ec) {
    return readAll(file, false, ec);
}

std::optional<std::string> readOwnFile(const fs::path& file, std::error_code& ec) {
    return readAll(file, true, ec);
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
