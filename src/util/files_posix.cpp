#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "util/files.hpp"

namespace vkch::util {
namespace fs = std::filesystem;

namespace {

std::error_code errnoCode() { return {errno, std::generic_category()}; }

}  // namespace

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

#if defined(__linux__)
// Whether the access ACL of what fd refers to lets an account other than the user and root
// write there; nothing when it has none beyond its mode bits. With such an ACL the mode's
// group bits are only its mask: the named users and groups it lists are what counts.
std::optional<bool> aclLetsOthersWrite(int fd, const struct stat& st) {
    // Through /proc, as a descriptor opened only to look up names cannot be asked directly.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    constexpr const char* name = "system.posix_acl_access";
    std::vector<unsigned char> buf;
    ssize_t n = -1;
    for (int tries = 0; tries < 3 && n < 0; ++tries) {
        const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) {
            return std::nullopt;  // no ACL (ENODATA), or none this system keeps
        }
        buf.resize(static_cast<std::size_t>(size));
        n = ::getxattr(path.c_str(), name, buf.data(), buf.size());
        if (n < 0 && errno != ERANGE) {
            return std::nullopt;
        }
    }
    // The kernel's form: a 4-byte version (2), then entries of tag, permissions and id, all
    // little-endian. Anything else is no ACL this code understands: assume the worst.
    auto le = [&](std::size_t at, std::size_t size) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < size; ++i) {
            v |= static_cast<std::uint32_t>(buf[at + i]) << (8 * i);
        }
        return v;
    };
    const auto len = static_cast<std::size_t>(n < 0 ? 0 : n);
    if (len < 4 || (len - 4) % 8 != 0 || le(0, 4) != 2) {
        return true;
    }
    constexpr std::uint32_t userObj = 0x01, user = 0x02, groupObj = 0x04, namedGroup = 0x08,
                            mask = 0x10, other = 0x20, write = 0x02;
    std::uint32_t allowed = 07;
    for (std::size_t at = 4; at < len; at += 8) {
        if (le(at, 2) == mask) {
            allowed = le(at + 2, 2);
        }
    }
    for (std::size_t at = 4; at < len; at += 8) {
        const auto tag = le(at, 2);
        const auto perm = le(at + 2, 2);
        const auto id = le(at + 4, 4);
        const bool writes = (perm & write) != 0 && (tag == other || (allowed & write) != 0);
        if (!writes || tag == userObj || tag == mask) {
            continue;
        }
        if ((tag == user && !trustedOwner(static_cast<uid_t>(id))) || tag == other ||
            (tag == groupObj && !userPrivateGroup(st.st_gid)) ||
            (tag == namedGroup && !userPrivateGroup(static_cast<gid_t>(id)))) {
            return true;
        }
    }
    return false;
}
#endif

// Whether an account other than the user and root may write to what fd refers to (st is its
// status): by the mode's bits, or by an access ACL that names other users or groups.
bool othersCanWrite(int fd, const struct stat& st) {
#if defined(__linux__)
    if (auto acl = aclLetsOthersWrite(fd, st)) {
        return *acl;
    }
#else
    (void)fd;
#endif
    if ((st.st_mode & S_IWOTH) != 0) {
        return true;
    }
    return (st.st_mode & S_IWGRP) != 0 && !userPrivateGroup(st.st_gid);
}

// Whether nobody but the user and root can rename, remove or add names in the directory. In
// a sticky one (like /tmp) others may add names but not touch the user's, and each name
// taken from it is checked in turn.
bool othersCannotChange(int fd, const struct stat& st) {
    if (!trustedOwner(st.st_uid)) {
        return false;
    }
    return (st.st_mode & S_ISVTX) != 0 || !othersCanWrite(fd, st);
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
constexpr int lookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int walkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int lookFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
#endif

std::error_code errnoOf(int e) { return {e, std::generic_category()}; }

// Walks from the root to a path one name at a time, each opened without following a link,
// and checks the way as it goes: every folder on it must be one that no other account (root
// aside) can change, and every link on it the user's or root's (its target is walked in
// turn). The last name is never followed as a link; what it must be is the caller's rule.
class Way {
public:
    /// The rule for the last name, which is not a link: given the folder it is in (a
    /// descriptor) and the name, whether it passes.
    using LastRule = std::function<std::error_code(int at, const std::string& name)>;

    /// Walks to target; with create, missing folders on the way (the last name included)
    /// are made owner-only.
    std::error_code walk(const fs::path& target, bool create, const LastRule& last);

    /// The folder, link or file the walk failed at, as walked (for messages).
    fs::path where;

private:
    std::error_code fromRoot();
    std::error_code follow(const std::string& name, const struct stat& st);
    std::error_code enter(const std::string& name);

    Fd at;
    fs::path here;
    std::deque<std::string> todo;
    int links = 0;
};

std::error_code Way::fromRoot() {
    here = "/";
    where = here;
    at.reset(::open("/", walkFlags));
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) {
        return errnoCode();
    }
    return othersCannotChange(at.get(), st) ? std::error_code{}
                                            : pathTrustError(PathTrust::othersCanChangeTheWay);
}

// A link on the way: its target's names go first in the queue.
std::error_code Way::follow(const std::string& name, const struct stat& st) {
    if (!trustedOwner(st.st_uid)) {
        return pathTrustError(PathTrust::othersLinkOnTheWay);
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
    return to.is_absolute() ? fromRoot() : std::error_code{};
}

// A folder on the way: what is opened is what counts, whatever the name was a moment before.
std::error_code Way::enter(const std::string& name) {
    Fd next(::openat(at.get(), name.c_str(), walkFlags));
    struct stat st {};
    if (next.get() < 0) {
        return errno == ELOOP ? pathTrustError(PathTrust::othersCanChangeTheWay) : errnoCode();
    }
    if (::fstat(next.get(), &st) != 0) {
        return errnoCode();
    }
    if (!othersCannotChange(next.get(), st)) {
        return pathTrustError(PathTrust::othersCanChangeTheWay);
    }
    at.reset(next.release());
    here /= name;
    return {};
}

std::error_code Way::walk(const fs::path& target, bool create, const LastRule& last) {
    std::error_code ec;
    const fs::path abs = target.is_absolute() ? target : fs::absolute(target, ec);
    if (ec) {
        return ec;
    }
    todo.clear();
    for (const auto& part : abs.lexically_normal().relative_path()) {
        if (!part.empty() && part != ".") {
            todo.push_back(part.string());
        }
    }
    if (auto e = fromRoot()) {
        return e;
    }
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        where = (here / name).lexically_normal();
        struct stat st {};
        if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create ||
                (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) ||
                ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return errnoCode();
            }
        }
        const bool isLast = todo.empty();
        if (S_ISLNK(st.st_mode)) {
            if (isLast) {
                return pathTrustError(PathTrust::aLink);
            }
            if (auto e = follow(name, st)) {
                return e;
            }
            continue;
        }
        if (isLast) {
            return last(at.get(), name);
        }
        if (!S_ISDIR(st.st_mode)) {
            return errnoOf(ENOTDIR);
        }
        if (auto e = enter(name)) {
            return e;
        }
    }
    // The path named the root itself.
    return pathTrustError(PathTrust::ownedByOther);
}

// With closeIt, dir is made owner-only through the descriptor that was checked.
std::error_code walkToOwnDir(const fs::path& dir, bool create, bool closeIt) {
    Way way;
    return way.walk(dir, create, [closeIt](int at, const std::string& name) -> std::error_code {
        // The directory itself is opened so that it can be closed through the descriptor.
        Fd d(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (d.get() < 0) {
            return errno == ELOOP     ? pathTrustError(PathTrust::aLink)
                   : errno == ENOTDIR ? pathTrustError(PathTrust::notADirectory)
                                      : errnoCode();
        }
        struct stat st {};
        if (::fstat(d.get(), &st) != 0) {
            return errnoCode();
        }
        if (st.st_uid != ::geteuid()) {
            return pathTrustError(PathTrust::ownedByOther);
        }
        if (closeIt && (st.st_mode & 077) != 0 && ::fchmod(d.get(), 0700) != 0) {
            return pathTrustError(PathTrust::openToOthers);
        }
        return {};
    });
}

}  // namespace

std::error_code ownDir(const fs::path& dir, bool closeIt) {
    return walkToOwnDir(dir, false, closeIt);
}

std::error_code makeOwnDir(const fs::path& dir) { return walkToOwnDir(dir, true, true); }

std::error_code trustedFile(const fs::path& file, fs::path& where) {
    Way way;
    auto ec = way.walk(file, false, [](int at, const std::string& name) -> std::error_code {
        Fd f(::openat(at, name.c_str(), lookFlags));
        struct stat st {};
        if (f.get() < 0 || ::fstat(f.get(), &st) != 0) {
            return errnoCode();
        }
        if (!S_ISREG(st.st_mode)) {
            return pathTrustError(PathTrust::notARegularFile);
        }
        if (!trustedOwner(st.st_uid)) {
            return pathTrustError(PathTrust::ownedByOther);
        }
        return othersCanWrite(f.get(), st) ? pathTrustError(PathTrust::openToOthers)
                                           : std::error_code{};
    });
    where = way.where;
    return ec;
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

int openOwnPlainFile(const fs::path& file, int flags) {
    // Without following a link, and without waiting: a named pipe opened for writing would
    // hold the caller until someone reads it.
    flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = ::open(file.c_str(), flags, 0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                st.st_nlink == 1) {
                if ((st.st_mode & 077) != 0) {
                    ::fchmod(fd, 0600);
                }
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != EACCES &&
                   errno != EPERM && errno != ETXTBSY) {
            return -1;
        }
        // Not the user's own plain file, or not one name only: whoever made it may read or
        // hold it. It goes, and the file is made anew.
        if ((::unlink(file.c_str()) != 0 && errno != ENOENT) || (flags & O_CREAT) == 0) {
            return -1;
        }
        flags |= O_EXCL;
    }
    return -1;
}

std::FILE* openAppendPrivate(const fs::path& file) {
    int fd = openOwnPlainFile(file, O_WRONLY | O_APPEND | O_CREAT);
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
        ec = pathTrustError(PathTrust::ownedByOther);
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

}  // namespace vkch::util
