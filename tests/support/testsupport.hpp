#pragma once

// Helpers for black-box and component tests on loopback: child processes (the helper
// itself and real peers such as microsocks), free ports, temporary directories and scoped
// environment variables. POSIX only.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "scoped_env.hpp"

namespace vkch::testing {

/// Path of the built helper executable.
std::filesystem::path helperExe();
/// Directory of the test sources (for fixture files).
std::filesystem::path testsDir();

/// A loopback TCP port that was free a moment ago.
std::uint16_t freePort();
/// Polls until something accepts on 127.0.0.1:port, or the timeout passes.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
/// Polls until pred holds or the timeout passes; returns the last pred value.
using util::eventually;

/// A temporary directory removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::string str() const { return dir.string(); }

private:
    std::filesystem::path dir;
};

class Process;

/// A second local account for the scope: a throwaway system user, whose programs run through
/// runuser. made is false, and why says why, where that cannot be done (not root, no useradd).
class OtherAccount {
public:
    OtherAccount();
    ~OtherAccount();
    OtherAccount(const OtherAccount&) = delete;
    OtherAccount& operator=(const OtherAccount&) = delete;

    /// Starts python3 with the script text and args as this account, in the background.
    std::unique_ptr<Process> python(const std::string& script,
                                    const std::vector<std::string>& args) const;

    std::string name;
    bool made = false;
    std::string why;
};

struct RunResult {
    int status = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false;
};

/// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

/// Runs a program to its end with the given standard input, capturing its output.
/// env entries are added to (or override) the current environment.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(90));

/// A child process running in the background; killed (SIGTERM, then SIGKILL) when the
/// object goes away unless it has already ended. Its output goes to files in a temp dir.
class Process {
public:
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return child; }
    bool running();
    /// Sends a signal.
    void signal(int sig);
    /// Waits for the end; the exit status (or 128 + signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string out() const;
    std::string err() const;

private:
    pid_t child = -1;
    std::optional<int> status;
    TempDir logs;
};

/// A blocking loopback TCP client for talking to servers byte by byte in tests.
class TcpClient {
public:
    explicit TcpClient(std::uint16_t port, const char* host = "127.0.0.1");
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    bool connected() const { return fd >= 0; }
    bool send(const std::string& bytes);
    /// Reads exactly n bytes, or what arrived before end of stream / timeout.
    std::string recvExact(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Reads until the peer closes (or timeout).
    std::string recvAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Reads until the text contains marker (or timeout / end of stream).
    std::string recvUntil(const std::string& marker,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// True when the peer has closed (end of stream or reset) within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void shutdownWrite();
    int nativeHandle() const { return fd; }

private:
    int fd = -1;
};

}  // namespace vkch::testing
