#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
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

enum PrivateDirError {
    notADirectory = 1,
    ownedByOther,
    openToOthers,
    aLink,
    othersCanChangeTheWay,
    othersLinkOnTheWay,
};

class PrivateDirCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "private-dir"; }
    std::string message(int c) const override {
        switch (c) {
            case notADirectory:
                return "not a directory";
            case ownedByOther:
                return "owned by another user";
            case aLink:
                return "a symbolic link";
            case othersCanChangeTheWay:
                return "inside a directory other users can change";
            case othersLinkOnTheWay:
                return "reached through another user's link";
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

namespace {

// Whoever may be trusted with the way to the user's files: the user and the administrator.
bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether gid is the user's own group ("user private groups": the group of the user's name
// that is the user's primary group and lists no one else), so that a folder that this group
// may write is still written only by the user.
bool userPrivateGroup(gid_t gid) {
    if (gid != ::getegid()) {
        return false;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pwp = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
        return false;
    }
    const std::string user = pw.pw_name;
    group gr{};
    group* grp = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr) {
        return false;
    }
    if (user != gr.gr_name) {
        return false;
    }
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
        if (user != *m) {
            return false;
        }
    }
    return true;
}

// Whether nobody but the user and root can rename, remove or add names in the directory. In
// a sticky one (like /tmp) others may add names but not touch the user's, and each name
// taken from it is checked in turn.
bool othersCannotChange(const struct stat& st) {
    if (!trustedOwner(st.st_uid)) {
        return false;
    }
    if ((st.st_mode & S_ISVTX) != 0) {
        return true;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return false;
    }
    return (st.st_mode & S_IWGRP) == 0 || userPrivateGroup(st.st_gid);
}

class Fd {
public:
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = f;
    }
    int get() const { return fd; }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }

private:
    int fd;
};

#if defined(O_PATH)
// Only to look up names in it: needs no read permission on folders on the way.
constexpr int walkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int walkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

std::error_code errnoOf(int e) { return {e, std::generic_category()}; }

// Walks from the root to dir one name at a time, each opened without following a link, and
// checks the way as it goes: every folder on it must be one that no other account (root
// aside) can change, every link on it the user's or root's (its target is walked in turn),
// and dir itself a directory of the user's own, not a link. With create, missing folders
// are made owner-only on the way. With closeIt, dir is made owner-only through the
// descriptor that was checked.
std::error_code walkToOwnDir(const fs::path& dir, bool create, bool closeIt) {
    std::error_code ec;
    const fs::path abs = dir.is_absolute() ? dir : fs::absolute(dir, ec);
    if (ec) {
        return ec;
    }
    std::deque<std::string> todo;
    for (const auto& part : abs.lexically_normal().relative_path()) {
        if (!part.empty() && part != ".") {
            todo.push_back(part.string());
        }
    }
    Fd at;
    auto fromRoot = [&at]() -> std::error_code {
        at.reset(::open("/", walkFlags));
        struct stat st {};
        if (at.get() < 0 || ::fstat(at.get(), &st) != 0) {
            return errnoCode();
        }
        return othersCannotChange(st) ? std::error_code{} : privateDirError(othersCanChangeTheWay);
    };
    if (auto e = fromRoot()) {
        return e;
    }
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();
        struct stat st {};
        if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create) {
                return errnoCode();
            }
            if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                return errnoCode();
            }
            if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return errnoCode();
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (last) {
                return privateDirError(aLink);
            }
            if (!trustedOwner(st.st_uid)) {
                return privateDirError(othersLinkOnTheWay);
            }
            if (++links > 40) {
                return errnoOf(ELOOP);
            }
            std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
            auto n = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
            if (n < 0) {
                return errnoCode();
            }
            if (static_cast<std::size_t>(n) >= target.size()) {
                return errnoOf(ENAMETOOLONG);  // changed since it was looked at
            }
            const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
            std::vector<std::string> parts;
            for (const auto& part : to.relative_path()) {
                if (!part.empty() && part != ".") {
                    parts.push_back(part.string());
                }
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (to.is_absolute()) {
                if (auto e = fromRoot()) {
                    return e;
                }
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            return last ? privateDirError(notADirectory) : errnoOf(ENOTDIR);
        }
        // The directory itself is opened so that it can be closed through the descriptor.
        Fd next(::openat(at.get(), name.c_str(),
                         last ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : walkFlags));
        if (next.get() < 0) {
            return errno == ELOOP ? privateDirError(last ? aLink : othersCanChangeTheWay)
                                  : errnoCode();
        }
        // What was opened is what counts, whatever the name was a moment before.
        if (::fstat(next.get(), &st) != 0) {
            return errnoCode();
        }
        if (last) {
            if (st.st_uid != ::geteuid()) {
                return privateDirError(ownedByOther);
            }
            if (closeIt && (st.st_mode & 077) != 0 && ::fchmod(next.get(), 0700) != 0) {
                return privateDirError(openToOthers);
            }
            return {};
        }
        if (!othersCannotChange(st)) {
            return privateDirError(othersCanChangeTheWay);
        }
        at.reset(next.release());
    }
    // The path named the root itself.
    return privateDirError(ownedByOther);
}

}  // namespace

std::error_code ownDir(const fs::path& dir, bool closeIt) {
    return walkToOwnDir(dir, false, closeIt);
}

std::error_code makeOwnDir(const fs::path& dir) { return walkToOwnDir(dir, true, true); }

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
        ec = privateDirError(ownedByOther);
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

std::uint64_t openFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 0;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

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
    if (want != RLIM_INFINITY && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return openFileLimit();
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vkch::util
