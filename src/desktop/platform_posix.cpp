#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/entries.hpp"
#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "desktop/spawn_posix.hpp"
#include "state/state.hpp"
#include "util/files.hpp"
#include "util/sys.hpp"

extern char** environ;

namespace vkch::desktop {
namespace fs = std::filesystem;

namespace {

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

/// The per-user folder below which each browser looks for native-messaging manifests.
std::optional<fs::path> browserBase() {
#if defined(__APPLE__)
    auto home = util::getEnv("HOME");
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return fs::path(*home) / "Library" / "Application Support";
#else
    return util::userConfigBase();
#endif
}

std::vector<fs::path> browserManifestDirs() {
    auto base = browserBase();
    if (!base) {
        return {};
    }
#if defined(__APPLE__)
    const char* browsers[] = {"Google/Chrome", "Microsoft Edge", "Chromium",
                              "BraveSoftware/Brave-Browser"};
#else
    const char* browsers[] = {"google-chrome", "microsoft-edge", "chromium",
                              "BraveSoftware/Brave-Browser"};
#endif
    std::vector<fs::path> dirs;
    for (const char* b : browsers) {
        dirs.push_back(*base / fs::path(b) / "NativeMessagingHosts");
    }
    return dirs;
}

fs::path manifestIn(const fs::path& dir) {
    // Appended as a path: GCC 12 at -O3 with fortify misreads string + literal here as an
    // out-of-bounds copy (a false -Warray-bounds).
    auto p = dir / nativeHostName;
    p += ".json";
    return p;
}

std::optional<fs::path> autostartFile() {
#if defined(__APPLE__)
    auto home = util::getEnv("HOME");
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return fs::path(*home) / "Library" / "LaunchAgents" / (std::string(nativeHostName) + ".plist");
#else
    auto base = util::userConfigBase();
    if (!base) {
        return std::nullopt;
    }
    return *base / "autostart" / "VarnockConnectHelper.desktop";
#endif
}

std::string autostartText() {
#if defined(__APPLE__)
    return launchAgentPlist(nativeHostName, helperExe().string());
#else
    return desktopEntry(helperExe().string());
#endif
}

/// Writes through a temporary file and a rename, so a reader never sees half a file.
std::error_code writeWhole(const fs::path& file, const std::string& text, int mode) {
    auto tmp = file;
    tmp += ".tmp" + std::to_string(util::processId());
    if (auto ec = util::writeFileMode(tmp, text, mode)) {
        return ec;
    }
    if (auto ec = util::replaceFile(tmp, file)) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return ec;
    }
    return {};
}

bool validUtf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

std::string_view exeSuffix() { return ""; }

bool autostartEnabled() {
    auto file = autostartFile();
    std::error_code ec;
    return file && fs::is_regular_file(*file, ec);
}

std::error_code setAutostart(bool on) {
    auto file = autostartFile();
    if (!file) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (!on) {
        if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
            return errnoCode(errno);
        }
        return {};
    }
    if (auto problem = programFileProblem()) {
        return problem->ec;
    }
    if (auto ec = util::makePrivateDirs(file->parent_path())) {
        return ec;
    }
    return writeWhole(*file, autostartText(), 0644);
}

DetachMode defaultDetachMode() {
#if defined(POSIX_SPAWN_SETSID)
    return DetachMode::spawnSetsid;
#else
    return DetachMode::doubleFork;
#endif
}

namespace {

// The signals a detached child starts with at their defaults, whatever this process did.
constexpr int resetSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT};

#if defined(POSIX_SPAWN_SETSID)
// errFd, when not negative, becomes the child's standard error. With watched set the caller
// gets the child's ID and reaps it; otherwise a short-lived thread does.
std::error_code spawnInNewSession(const std::string& program, std::vector<char*>& argv,
                                  bool searchPath, int errFd = -1, pid_t* watched = nullptr) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : resetSignals) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF));
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    } else {
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Pipes and sockets of ours (the browser's pipes included) must not stay open in a
    // process that outlives us.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    pid_t pid = -1;
    int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return errnoCode(rc);
    }
    if (watched != nullptr) {
        *watched = pid;
        return {};
    }
    // The caller does not wait; the thread only keeps the ended child from lingering as a
    // zombie in a long-lived process.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return {};
}
#endif

// In the grandchild of a double fork: stdio on /dev/null, nothing else inherited, then the
// program. Only async-signal-safe calls; a failure is reported through errPipe.
[[noreturn]] void execDetached(const char* prog, std::vector<char*>& argv, bool searchPath,
                               int errPipe) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : resetSignals) {
        ::signal(s, SIG_DFL);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) {
        int e = errno;
        (void)!::write(errPipe, &e, sizeof e);
        ::_exit(127);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    util::restoreStartLimits();
    long maxFd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd) {
        if (fd != errPipe) {
            ::close(fd);
        }
    }
    if (searchPath) {
        ::execvp(prog, argv.data());
    } else {
        ::execv(prog, argv.data());
    }
    int e = errno;
    (void)!::write(errPipe, &e, sizeof e);
    ::_exit(127);
}

std::error_code doubleFork(const std::string& program, std::vector<char*>& argv, bool searchPath) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return errnoCode(errno);
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    const char* prog = program.c_str();
    pid_t first = ::fork();
    if (first < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return errnoCode(e);
    }
    if (first == 0) {
        ::close(fds[0]);
        ::setsid();
        pid_t second = ::fork();
        if (second != 0) {
            if (second < 0) {
                int e = errno;
                (void)!::write(fds[1], &e, sizeof e);
            }
            ::_exit(0);
        }
        execDetached(prog, argv, searchPath, fds[1]);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        return errnoCode(childErr);
    }
    return {};
}

}  // namespace

std::error_code startDetached(const std::string& program, const std::vector<std::string>& args,
                              bool searchPath, DetachMode mode) {
    // Everything the child needs is built before any fork: after it only async-signal-safe
    // calls are allowed.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
#if defined(POSIX_SPAWN_SETSID)
    // posix_spawn cannot give the child other limits than ours; a raised one is set back
    // between fork and exec.
    if (mode == DetachMode::spawnSetsid && !util::limitsRaised()) {
        return spawnInNewSession(program, argv, searchPath);
    }
#endif
    (void)mode;
    return doubleFork(program, argv, searchPath);
}

namespace {

// What a helper said on its standard error before it ended: the first line of text, as much
// of it as a person reads.
std::string errorText(int fd) {
    constexpr std::size_t most = 2048;
    std::string text;
    char buf[512];
    while (text.size() < most) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.substr(0, most);
}

// A started helper: its ID while it is ours to reap, and the reading end of its stderr.
struct Watched {
    pid_t pid = -1;
    int errRead = -1;
    bool ended = false;
    std::optional<std::string> why;
    ~Watched() {
        if (errRead >= 0) {
            ::close(errRead);
        }
    }

    std::optional<std::string> check() {
        if (ended) {
            return why;
        }
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            return std::nullopt;
        }
        ended = true;
        if (r != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            return std::nullopt;
        }
        why = errorText(errRead);
        if (why->empty()) {
            why = WIFEXITED(status)
                      ? "helper ended with status " + std::to_string(WEXITSTATUS(status))
                      : "helper ended by signal " + std::to_string(WTERMSIG(status));
        }
        return why;
    }
};

}  // namespace

std::error_code spawnHelper(EarlyEnd& ended) {
    ended = nullptr;
    std::vector<std::string> all{helperExe().string(), "--background"};
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
#if defined(POSIX_SPAWN_SETSID)
    int fds[2];
    if (!util::limitsRaised() && ::pipe(fds) == 0) {
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        // Read only once the helper has ended, when all it will say is in the pipe.
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        auto w = std::make_shared<Watched>();
        w->errRead = fds[0];
        auto ec = spawnInNewSession(all[0], argv, false, fds[1], &w->pid);
        ::close(fds[1]);
        if (ec) {
            return ec;
        }
        ended = [w] { return w->check(); };
        return {};
    }
#endif
    return startDetached(all[0], {all[1]}, false, defaultDetachMode());
}

namespace {

// Only in a config folder that passes the helper's own check: in any other, no helper of
// this user runs, and what lies there may be another account's.
std::optional<fs::path> markPath() {
    auto dir = state::configDir();
    if (dir.empty() || util::ownDir(dir, false)) {
        return std::nullopt;
    }
    return dir / "helper.lock";
}

}  // namespace

void markHelperProcess() {
    auto path = markPath();
    if (!path) {
        return;
    }
    // Every helper holds a shared lock for its whole life; the descriptor is never closed,
    // so the lock goes with the process, however it ends. A file another account left here
    // while the folder was open to it (one it keeps locked, or a named pipe) is replaced.
    int fd = util::openOwnPlainFile(*path, O_RDWR | O_CREAT);
    if (fd < 0) {
        return;
    }
    // An uninstall's look holds the exclusive lock for an instant only.
    for (int tries = 0; ::flock(fd, LOCK_SH | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK || tries == 20) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool helperProcessExists() {
    auto path = markPath();
    if (!path) {
        return false;
    }
    // Only a file that a helper of this user made counts; whatever else lies there goes.
    int fd = util::openOwnPlainFile(*path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // An exclusive lock is refused while any helper holds its shared one.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void openURL(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // The address is one argument of its own: no shell ever sees it.
    (void)startDetached(opener, {url}, true, defaultDetachMode());
}

std::string autostartLocation() {
    auto file = autostartFile();
    return file ? file->string() : std::string("(no home folder)");
}

std::optional<StepError> registerNativeHost() {
    if (auto problem = programFileProblem()) {
        return problem;
    }
    auto host = hostExe();
    if (!validUtf8(host.string())) {
        // The manifest is JSON and cannot name a path that is not UTF-8.
        return StepError{"name the native host in a manifest", host.string(),
                         std::make_error_code(std::errc::illegal_byte_sequence)};
    }
    auto base = browserBase();
    if (!base) {
        return StepError{"find the browsers' folders", "(no home folder)",
                         std::make_error_code(std::errc::no_such_file_or_directory)};
    }
    auto text = nmManifest(host);
    for (const auto& dir : browserManifestDirs()) {
        // A browser that never ran here has no folder: making one would only leave clutter
        // behind, and the browser would not be there to read it.
        std::error_code ec;
        if (!fs::is_directory(dir.parent_path(), ec)) {
            continue;
        }
        // Browser profile folders hold private data: create any that is missing owner-only.
        if (auto e = util::makePrivateDirs(dir)) {
            return StepError{"create the folder", dir.string(), e};
        }
        auto file = manifestIn(dir);
        if (auto e = writeWhole(file, text, 0644)) {
            return StepError{"write the native-messaging manifest", file.string(), e};
        }
    }
    return std::nullopt;
}

namespace {

// The system-wide manifests the package installs, read by every user's browsers.
std::vector<fs::path> systemManifestDirs() {
#if defined(__APPLE__)
    return {};
#else
    return {"/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
            "/etc/opt/edge/native-messaging-hosts"};
#endif
}

// The "path" of the manifest at file; nothing when it is absent or not a manifest.
std::optional<fs::path> manifestHostPath(const fs::path& file) {
    // A manifest is a few hundred bytes; more is not one of ours.
    constexpr std::size_t limit = 64 * 1024;
    std::ifstream in(file, std::ios::binary);
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0 || n > limit) {
        return std::nullopt;
    }
    text.resize(n);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
        return std::nullopt;
    }
    return fs::path(j["path"].get<std::string>());
}

}  // namespace

bool nativeHostRegisteredHere() {
    auto dirs = browserManifestDirs();
    for (auto& d : systemManifestDirs()) {
        dirs.push_back(std::move(d));
    }
    auto host = hostExe();
    for (const auto& dir : dirs) {
        auto named = manifestHostPath(dir / (std::string(nativeHostName) + ".json"));
        if (!named) {
            continue;
        }
        // The package names the host by a link; either way it must be this program's.
        std::error_code ec;
        if (*named == host || (fs::equivalent(*named, host, ec) && !ec)) {
            return true;
        }
    }
    return false;
}

std::vector<StepError> unregisterNativeHost() {
    std::vector<StepError> failed;
    for (const auto& dir : browserManifestDirs()) {
        auto file = manifestIn(dir);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            failed.push_back(
                {"remove the native-messaging manifest", file.string(), errnoCode(errno)});
        }
    }
    return failed;
}

}  // namespace vkch::desktop
