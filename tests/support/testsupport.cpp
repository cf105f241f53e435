/*
 * Starts child programs, talks to loopback servers and sets up throwaway resources for tests. run
 * and Process both start their child through spawn, with files or /dev/null as its standard
 * streams instead of pipes, so a talkative child cannot block on a full pipe. Both reduce the wait
 * status to one number with decodeStatus, and Process keeps that number because a child can be
 * reaped just once. The receiving calls of TcpClient fix one deadline at the start and measure
 * each poll against it. OtherAccount is built on top, using run for the account commands and
 * Process for the programs.
 */
#include "testsupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vkch::testing {
namespace fs = std::filesystem;
using namespace std::chrono;

fs::path helperExe() { return fs::path(VKCH_TEST_HELPER_EXE); }
fs::path testsDir() { return fs::path(VKCH_TEST_SOURCE_DIR); }

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. Nothing
// reserves the number after the close, so bind it soon.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each try opens a real connection and drops it at once, so the server under test sees at least
// one client that sends nothing.
bool waitForPort(std::uint16_t port, milliseconds timeout) {
    return eventually(
        [port] {
            TcpClient c(port);
            return c.connected();
        },
        timeout);
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters in place, so the template has to be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "vkch-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

namespace {

std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Splits at the first equals sign, so A=b=c becomes the name A with the value b=c. Entries
        // without one are dropped.
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Comes after the inherited entries so that a name in both takes the value from extra and
    // appears once.
    for (const auto& [k, v] : extra) {
        all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// The pointers lead into the strings of v, which must outlive the result and stay unchanged. The
// null at the end is how exec finds the end of the list.
std::vector<char*> cstrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137, as a shell reports it.
int decodeStatus(int st) {
    if (WIFEXITED(st)) {
        return WEXITSTATUS(st);
    }
    if (WIFSIGNALED(st)) {
        return 128 + WTERMSIG(st);
    }
    return -1;
}

// The caller keeps its own copies of in, out and err and has to close them. argv needs at least
// the program name.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added, so these copies must come before the closing
    // of everything from 3 up. A dup2 copy loses close-on-exec, which is why 0, 1 and 2 survive
    // although the originals carry the flag.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    // Nothing else of ours: sockets made without close-on-exec (Asio's are) would stay open
    // in the child, and a peer closed here would look open to the other end.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a test can signal a child without touching itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    // A signal mask is inherited through exec. With SIGTERM blocked in the calling thread, the
    // child would otherwise not react to a polite stop.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Own copies, because the exec interface wants non-const pointers. args and envs must live
    // until posix_spawnp returns.
    auto args = argv;
    auto envs = mergedEnv(env);
    auto a = cstrs(args);
    auto e = cstrs(envs);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// A file that is missing gives an empty string. Reading while a child still writes gives what is
// there so far.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// A line end at the very end adds no empty line: "a\n\nb\n" gives a, an empty line and b. A
// carriage return stays in its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env, milliseconds timeout) {
    TempDir tmp;
    auto inPath = tmp.path() / "in";
    {
        // The inner scope closes the stream, which flushes the input before the child can read it.
        std::ofstream f(inPath, std::ios::binary);
        f << input;
    }
    int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((tmp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = ::open((tmp.path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_t pid = spawn(argv, env, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    RunResult r;
    auto end = steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended is not counted
        // as timed out.
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.status = decodeStatus(st);
            break;
        }
        if (steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            // SIGKILL cannot be caught, so the blocking wait above ends soon. The status is then
            // normally 137, and the output written so far is still returned.
            r.timedOut = true;
            r.status = decodeStatus(st);
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    r.out = slurp(tmp.path() / "out");
    r.err = slurp(tmp.path() / "err");
    return r;
}

// Standard input is /dev/null, so a child that reads it meets end of file at once. logs is a
// member and goes away after the destructor body, so the output files outlast the stopping of the
// child.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open((logs.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = ::open((logs.path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    child = spawn(argv, env, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
}

Process::~Process() {
    if (running()) {
        ::kill(child, SIGTERM);
        // Up to three seconds for an orderly end. The wait after SIGKILL also reaps the child, so
        // that no zombie stays behind.
        if (!wait(seconds(3))) {
            ::kill(child, SIGKILL);
            wait(seconds(3));
        }
    }
}

// Reaps the child as a side effect and stores its status. After that the pid is not used again,
// since the system may give it to another process.
bool Process::running() {
    if (status || child < 0) {
        return false;
    }
    int st = 0;
    pid_t w = ::waitpid(child, &st, WNOHANG);
    if (w == child) {
        status = decodeStatus(st);
        return false;
    }
    // Zero means still running. An error from waitpid counts as not running and leaves status
    // empty.
    return w == 0;
}

void Process::signal(int sig) {
    // Until it is reaped, an ended child keeps its number, so the kill cannot reach a stranger
    // between the check and the call.
    if (running()) {
        ::kill(child, sig);
    }
}

std::optional<int> Process::wait(milliseconds timeout) {
    // Returns at once if the end was already seen, so repeated calls give the same status.
    eventually([this] { return !running(); }, timeout);
    return status;
}

std::string Process::out() const { return slurp(logs.path() / "out"); }
std::string Process::err() const { return slurp(logs.path() / "err"); }

TcpClient::TcpClient(std::uint16_t port, const char* host) {
    // A colon marks an IPv6 address. Hosts must be numeric, because inet_pton does not resolve
    // names.
    bool v6 = std::strchr(host, ':') != nullptr;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host, &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        // A failed connect throws nothing; connected() reports it through this value.
        fd = -1;
        return;
    }
    // Without Nagle's delay small writes leave at once, which matters to tests that send a message
    // in pieces.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpClient::~TcpClient() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool TcpClient::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part: of 10 bytes it accepts 4, off becomes 4 and the next turn
        // offers 6. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {
// One read with a deadline: >0 bytes, 0 on end of stream, -1 on error or time-out.
ssize_t readWithin(int fd, char* buf, std::size_t n, steady_clock::time_point end) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    // A negative time-out would make poll wait for ever. Less than one millisecond left rounds
    // down to zero and counts as expired.
    if (left <= 0) {
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r < 0 ? -1 : r;
}
}  // namespace

std::string TcpClient::recvExact(std::size_t n, milliseconds timeout) {
    std::string out;
    auto end = steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n) {
        // Asks for no more than is still lacking, so bytes after the first n stay in the socket
        // for the next call.
        ssize_t r = readWithin(fd, buf, std::min(sizeof buf, n - out.size()), end);
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// End of stream and time-out look the same in the result; closedByPeer can tell them apart.
std::string TcpClient::recvAll(milliseconds timeout) {
    std::string out;
    auto end = steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        ssize_t r = readWithin(fd, buf, sizeof buf, end);
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Reads single bytes so that nothing after the marker is consumed. The marker is part of the
// result, and an empty marker returns at once without reading.
std::string TcpClient::recvUntil(const std::string& marker, milliseconds timeout) {
    std::string out;
    auto end = steady_clock::now() + timeout;
    char c;
    while (out.find(marker) == std::string::npos) {
        if (readWithin(fd, &c, 1, end) <= 0) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

// Throws away data that arrives before the close. On a client that never connected, poll ignores
// the negative descriptor, so the call waits out the time and returns false.
bool TcpClient::closedByPeer(milliseconds timeout) {
    auto end = steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            return true;
        }
    }
}

// Closes one direction only: the peer sees end of stream, while its answer can still be read here.
void TcpClient::shutdownWrite() { ::shutdown(fd, SHUT_WR); }

OtherAccount::OtherAccount() {
    static int count = 0;
    // Process id 1234567 gives vkoa34567x0, then vkoa34567x1 for the next object in the same
    // process.
    name = "vkoa" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
    if (::geteuid() != 0) {
        why = "making a second account needs root";
        return;
    }
    if (run({"sh", "-c", "command -v useradd && command -v runuser && test -x /usr/bin/python3"})
            .status != 0) {
        why = "useradd, runuser or /usr/bin/python3 is missing";
        return;
    }
    // Clears an account of the same name left by an earlier run. Usually there is none, so the
    // result is ignored.
    run({"userdel", name});
    // Suites that run side by side may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 10 && !made; ++attempt) {
        made = run({"useradd", "--system", "-M", "-s", "/usr/sbin/nologin", name}).status == 0;
        if (!made) {
            std::this_thread::sleep_for(200ms);
        }
    }
    if (!made) {
        why = "useradd failed";
    }
}

OtherAccount::~OtherAccount() {
    // The forced form is the second choice, for when the plain removal is refused.
    if (made && run({"userdel", name}).status != 0) {
        run({"userdel", "-f", name});
    }
}

std::unique_ptr<Process> OtherAccount::python(const std::string& script,
                                              const std::vector<std::string>& args) const {
    // The -- ends runuser's own options. -I keeps PYTHON variables and the user's site directory
    // out of the script's run, and args reach the script as sys.argv[1] onwards.
    std::vector<std::string> argv = {"runuser",          "-u", name, "--",
                                     "/usr/bin/python3", "-I", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
}

}  // namespace vkch::testing
