#pragma once

// Fixtures shared by the end-to-end load tools (frontends_load, soak): asio loops on their
// own threads, an accept loop, the helper started with a config directory of its own and
// driven through its control API, and the helper process's CPU time and RSS. POSIX only.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "testsupport.hpp"

namespace vkch::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
inline constexpr auto tok = asio::as_tuple(asio::use_awaitable);

inline void logEscaped(std::exception_ptr e) {
    if (e) {
        std::fprintf(stderr, "fixture task failed\n");
    }
}

// ---- fixtures (asio, each on its own thread) ----

struct Loop {
    asio::io_context ioc;
    std::thread th;
    std::atomic<clockid_t> clock{CLOCK_THREAD_CPUTIME_ID};
    void start() {
        th = std::thread([this] {
            clockid_t id;
            if (::pthread_getcpuclockid(::pthread_self(), &id) == 0) {
                clock = id;
            }
            auto guard = asio::make_work_guard(ioc);
            ioc.run();
        });
    }
    // CPU time of the loop's thread so far: a reference for what relaying costs here.
    double cpu() const {
        timespec ts{};
        ::clock_gettime(clock.load(), &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    ~Loop() {
        ioc.stop();
        if (th.joinable()) {
            th.join();
        }
    }
};

inline tcp::acceptor listen0(asio::io_context& ioc) {
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a;
}

inline asio::awaitable<void> acceptLoop(tcp::acceptor a,
                                        std::function<asio::awaitable<void>(tcp::socket)> serve,
                                        std::atomic<int>* accepts) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(tok);
        if (ec) {
            co_return;
        }
        if (accepts != nullptr) {
            accepts->fetch_add(1);
        }
        asio::co_spawn(a.get_executor(), serve(std::move(s)), logEscaped);
    }
}

// ---- helper process figures ----

struct Cpu {
    double user = 0, sys = 0;
    double total() const { return user + sys; }
    Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

inline Cpu cpuOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15; ++i) {
        in >> field;
        if (i == 14) {
            ut = std::stol(field);
        }
        if (i == 15) {
            st = std::stol(field);
        }
    }
    auto tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(ut) / tck, static_cast<double>(st) / tck};
}

inline long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// The real helper with a config directory of its own, started in the background and
/// waited for until it publishes its state; an upstream on this machine is allowed.
struct HelperRun {
    vkch::testing::TempDir cfg;
    std::unique_ptr<vkch::testing::Process> proc;
    nlohmann::json st;
    std::string key;
    std::uint16_t proxyPort = 0;

    explicit HelperRun(std::string exe = vkch::testing::helperExe().string()) {
        proc = std::make_unique<vkch::testing::Process>(
            std::vector<std::string>{exe, "--background"},
            std::map<std::string, std::string>{{"VKCH_CONFIG_DIR", cfg.str()},
                                               {"VKCH_ALLOW_LOCAL_UPSTREAM", "1"}});
        vkch::testing::eventually(
            [&] {
                std::ifstream f(cfg.path() / "state.json");
                st = nlohmann::json::parse(f, nullptr, false);
                return !st.is_discarded() && st.contains("controlPort");
            },
            20s);
        if (!started()) {
            return;
        }
        std::ifstream(cfg.path() / "local-access-key") >> key;
        proxyPort = st["proxyPort"].get<std::uint16_t>();
    }
    bool started() const { return !st.is_discarded() && st.contains("controlPort"); }
    pid_t pid() const { return proc->pid(); }

    /// One control API call through curl; the reply's JSON (discarded when there is none).
    nlohmann::json api(const std::string& method, const std::string& path,
                       const std::string& body = "") const {
        std::vector<std::string> argv{
            "curl", "-s",   "-m", "10",
            "-X",   method, "-H", "X-VK-Token: " + st["token"].get<std::string>()};
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(st["controlPort"].get<int>()) + path);
        auto r = vkch::testing::run(argv);
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    /// Sets the upstream; true when the helper took it.
    bool setUpstream(const std::string& type, std::uint16_t port, const std::string& user,
                     const std::string& pass) const {
        nlohmann::json body = {{"type", type},
                               {"host", "127.0.0.1"},
                               {"port", port},
                               {"username", user},
                               {"password", pass}};
        auto r = api("POST", "/api/upstream", body.dump());
        return !r.is_discarded() && r.value("ok", false);
    }
};

}  // namespace vkch::bench
