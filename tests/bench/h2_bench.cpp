// What a tunnel costs the client side of each road to an HTTPS upstream, below the dial path:
// a CONNECT stream on a warm HTTP/2 session (nghttpx), a TLS connection of its own with a
// full handshake or a resumed one (stunnel), and a plain TCP connection to the proxy, all in
// front of the same squid with Basic auth. CPU is the network thread's own (user + system),
// per new tunnel: connect, CONNECT with login, four bytes each way, close. Memory is the
// growth of this process's RSS per tunnel held open and idle. The destination runs in a
// process of its own, so neither figure carries it. Prints figures; never fails on them.
//
//   vk_h2_bench [--tunnels N] [--idle N] [--reps N] [--only plain|h2|resumed|full]

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "run_task.hpp"
#include "script.hpp"
#include "testsupport.hpp"
#include "upstream/connect_client.hpp"
#include "upstream/h2_session.hpp"
#include "upstream/handshake.hpp"
#include "upstream/tls.hpp"
#include "upstream_peers.hpp"
#include "util/task.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vkch::net::Clock;
using vkch::net::ConnPtr;
using vkch::net::error_code;
using vkch::net::tcp;
using vkch::testing::UpstreamPeer;
using vkch::upstream::Alpn;
using vkch::upstream::H2Session;
using vkch::upstream::Upstream;
using Kind = UpstreamPeer::Kind;

const std::string user = "bob";
const std::string pass = "pa55word";

// The destination: echoes every connection until it ends. In a child process.
asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), vkch::util::useTuple);
        if (ec) {
            co_return;
        }
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), vkch::util::useTuple);
        if (wec) {
            co_return;
        }
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(vkch::util::useTuple);
        if (ec) {
            co_return;
        }
        asio::co_spawn(a.get_executor(), echo(std::move(s)), [](std::exception_ptr) {});
    }
}

double threadCpuUs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Heap bytes in use: unlike RSS, not hidden by pages freed earlier and taken again.
double heapKiB() {
    const auto m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The roads to the destination; each opens one tunnel, or nullptr.
enum class Road { h2Stream, tlsFull, tlsResumed, plainTcp };

const char* roadName(Road r) {
    switch (r) {
        case Road::h2Stream:
            return "h2 stream on a warm session (nghttpx)";
        case Road::tlsFull:
            return "TLS connection, full handshake (stunnel)";
        case Road::tlsResumed:
            return "TLS connection, resumed session (stunnel)";
        case Road::plainTcp:
            return "plain TCP connection (squid)";
    }
    return "";
}

struct Ports {
    std::uint16_t h2 = 0;
    std::uint16_t tls = 0;
    std::uint16_t plain = 0;
    std::uint16_t target = 0;
};

asio::awaitable<ConnPtr> open(Road road, const Ports& p, H2Session* session) {
    const Upstream u{"https", "127.0.0.1", p.tls, user, pass};
    if (road == Road::h2Stream) {
        auto r = co_await session->open(u, "127.0.0.1", p.target, Clock::now() + 20s);
        co_return r.tunnel ? *r.tunnel : nullptr;
    }
    auto c = co_await vkch::testing::connectLoopback(road == Road::plainTcp ? p.plain : p.tls);
    if (!c) {
        co_return nullptr;
    }
    if (road != Road::plainTcp) {
        if (road == Road::tlsFull) {
            vkch::upstream::forgetTlsSessionsForTesting();
        }
        auto tls = co_await vkch::upstream::tlsClientHandshake(c, "127.0.0.1", Clock::now() + 20s);
        if (!tls) {
            co_return nullptr;
        }
        c = *tls;
    }
    namespace up = vkch::upstream;
    auto steps = up::stepsFor(u, up::Stage::connected, up::Stage::open,
                              up::Ask{vkch::net::socks::cmdConnect, "127.0.0.1", p.target}, false);
    if (!steps) {
        co_return nullptr;
    }
    auto shaken = co_await up::shakeHands(c, *steps, false);
    co_return shaken.result ? shaken.result->conn : nullptr;
}

asio::awaitable<bool> ping(ConnPtr t) {
    auto [wec, w] =
        co_await asio::async_write(*t, asio::buffer(std::string("ping")), vkch::util::useTuple);
    auto back = co_await vkch::testing::readN(*t, 4);
    co_return !wec && back == "ping";
}

// CPU of the network thread per tunnel opened, used once and closed, count in a row.
asio::awaitable<double> cpuPerTunnel(Road road, Ports p, H2Session* session, int count) {
    // One first, so that a session or a kept TLS session is warm.
    if (auto t = co_await open(road, p, session)) {
        co_await ping(t);
        t->close();
    }
    const double before = threadCpuUs();
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        auto t = co_await open(road, p, session);
        if (t && co_await ping(t)) {
            ++ok;
        }
        if (t) {
            t->close();
        }
    }
    const double used = threadCpuUs() - before;
    if (ok != count) {
        std::cerr << roadName(road) << ": " << count - ok << " tunnels failed\n";
    }
    co_return used / count;
}

struct Held {
    double rss = 0;   ///< KiB of RSS growth per tunnel
    double heap = 0;  ///< KiB of heap in use per tunnel
};

// Memory per tunnel held open and idle, count of them.
asio::awaitable<Held> idleKiB(Road road, Ports p, H2Session* session, int count) {
    std::vector<ConnPtr> held;
    held.reserve(static_cast<std::size_t>(count));
    if (auto t = co_await open(road, p, session)) {
        co_await ping(t);
        t->close();
    }
    const long before = rssKiB();
    const double heapBefore = heapKiB();
    for (int i = 0; i < count; ++i) {
        auto t = co_await open(road, p, session);
        if (!t || !co_await ping(t)) {
            std::cerr << roadName(road) << ": tunnel " << i << " failed\n";
            break;
        }
        held.push_back(std::move(t));
    }
    asio::steady_timer settle(co_await asio::this_coro::executor, 1s);
    co_await settle.async_wait(vkch::util::useTuple);
    Held h;
    if (!held.empty()) {
        const auto n = static_cast<double>(held.size());
        h.rss = static_cast<double>(rssKiB() - before) / n;
        h.heap = (heapKiB() - heapBefore) / n;
    }
    for (auto& t : held) {
        t->close();
    }
    co_return h;
}

}  // namespace

int main(int argc, char** argv) {
    int tunnels = 500;
    int idle = 1000;
    int reps = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--only") {
            only = argv[i + 1];
            continue;
        }
        const int v = std::stoi(argv[i + 1]);
        if (a == "--tunnels") {
            tunnels = v;
        } else if (a == "--idle") {
            idle = v;
        } else if (a == "--reps") {
            reps = v;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Thousands of connections at once, here and in the destination.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);

    // The destination is forked before any event loop exists here; it reports its port.
    int portPipe[2];
    if (::pipe(portPipe) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        asio::io_context originIo;
        tcp::acceptor origin(originIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t port = origin.local_endpoint().port();
        if (::write(portPipe[1], &port, sizeof port) != sizeof port) {
            _exit(1);
        }
        asio::co_spawn(originIo, acceptLoop(origin), [](std::exception_ptr) {});
        originIo.run();
        _exit(0);
    }
    Ports ports;
    if (::read(portPipe[0], &ports.target, sizeof ports.target) != sizeof ports.target) {
        return 1;
    }

    vkch::testing::TempDir dir;
    vkch::testing::TestPki pki(dir.path());
    if (!pki.ok || !pki.leaf("good", "DNS:localhost,IP:127.0.0.1")) {
        std::cerr << "no certificates: " << pki.err << "\n";
        return 1;
    }
    UpstreamPeer squid(Kind::squid, {.user = user, .pass = pass});
    const vkch::testing::PeerOptions front{
        .backend = squid.port(),
        .cert = pki.cert("good"),
        .key = pki.key("good"),
        .args = {"--frontend-http2-max-concurrent-streams=" + std::to_string(idle + 10)}};
    UpstreamPeer nghttpx(Kind::nghttpx, front);
    UpstreamPeer stunnel(Kind::stunnel, front);
    if (!squid.ready() || !nghttpx.ready() || !stunnel.ready()) {
        std::cerr << "peers did not start: " << squid.log() << nghttpx.log() << stunnel.log();
        ::kill(child, SIGKILL);
        return 1;
    }
    vkch::testing::ScopedEnv roots("SSL_CERT_FILE", pki.ca().string());
    vkch::testing::ScopedEnv noDir("SSL_CERT_DIR", dir.str());
    ports.h2 = nghttpx.port();
    ports.tls = stunnel.port();
    ports.plain = squid.port();

    asio::io_context io;
    auto session = vkch::testing::runTask(
        io, [](std::uint16_t p) -> asio::awaitable<std::optional<H2Session>> {
            auto c = co_await vkch::testing::connectLoopback(p);
            auto tls = co_await vkch::upstream::tlsClientHandshake(
                c, "127.0.0.1", Clock::now() + 20s, Alpn::h2OrHttp11);
            if (!tls || vkch::upstream::chosenProtocol(**tls) != vkch::upstream::AppProtocol::h2) {
                co_return std::nullopt;
            }
            co_return H2Session::start(*tls);
        }(ports.h2));
    if (!session) {
        std::cerr << "nghttpx did not choose h2\n";
        ::kill(child, SIGKILL);
        return 1;
    }

    {
        std::ifstream load("/proc/loadavg");
        std::string a, b, c;
        load >> a >> b >> c;
        std::printf("load average: %s %s %s\n", a.c_str(), b.c_str(), c.c_str());
    }
    std::printf("CPU of the network thread per new tunnel (%d in a row, median of %d):\n", tunnels,
                reps);
    const Road roads[] = {Road::plainTcp, Road::h2Stream, Road::tlsResumed, Road::tlsFull};
    const char* names[] = {"plain", "h2", "resumed", "full"};
    std::vector<double> cpu;
    for (std::size_t k = 0; k < std::size(roads); ++k) {
        const Road r = roads[k];
        if (!only.empty() && only != names[k]) {
            cpu.push_back(1);
            continue;
        }
        std::vector<double> runs;
        for (int i = 0; i < reps; ++i) {
            runs.push_back(
                vkch::testing::runTask(io, cpuPerTunnel(r, ports, &*session, tunnels), 600s));
        }
        cpu.push_back(median(runs));
        std::printf("  %-45s %8.1f us\n", roadName(r), cpu.back());
    }
    std::printf(
        "  ratios: h2 stream / plain TCP %.2f, resumed / full TLS %.2f, h2 stream / "
        "full TLS %.3f\n",
        cpu[1] / cpu[0], cpu[2] / cpu[3], cpu[1] / cpu[3]);

    if (!only.empty()) {
        session->close();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 0;
    }
    std::printf("Memory per idle tunnel (%d held open): RSS growth, heap in use\n", idle);
    for (Road r : {Road::h2Stream, Road::tlsResumed, Road::plainTcp}) {
        const auto h = vkch::testing::runTask(io, idleKiB(r, ports, &*session, idle), 600s);
        std::printf("  %-45s %8.2f KiB %8.2f KiB\n", roadName(r), h.rss, h.heap);
    }
    session->close();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}
