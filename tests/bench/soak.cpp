// Soak: the real helper against real upstreams (microsocks for SOCKS5, tinyproxy for HTTP,
// both with a login) for a set time, with all of these at once:
//   - thousands of long-lived tunnels (SOCKS5 and HTTP CONNECT) pinging now and then,
//   - short-lived tunnels at a steady rate, each an echo whose bytes are checked,
//   - keep-alive absolute-URI forwarding, each answer's body checked,
//   - clients that reset their tunnel in the middle of a transfer,
//   - clients that connect and say nothing,
//   - the current upstream killed and restarted every so often,
//   - the upstream settings switched between the two every few seconds.
// Every transfer's bytes are compared with what was sent (a digest of each side, and each
// received chunk against the bytes expected at that place). At the end, after the load
// stops: Active back to 0, the helper's open descriptors against the start and its RSS
// against the rest point after a warm-up to the full tunnel count, the helper still running
// without internal errors. It prints these figures; it is a benchmark
// tool, not a timed test, and every loop and wait in it is bounded.
//
//   vk_soak [--minutes 30] [--holds 9000] [--rate 50] [--forwarders 16] [--resets 5]
//           [--silent 100] [--change-every 5] [--kill-every 60] [--helper PATH]

#include <sys/resource.h>

#include <deque>
#include <future>
#include <random>
#include <thread>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "load_fixtures.hpp"
#include "upstream_peers.hpp"
#include "util/base64.hpp"

namespace {

using namespace vkch::bench;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

// ---- bytes and digests ----

// FNV-1a over a byte stream, with its length.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    std::uint64_t n = 0;
    void add(const char* p, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        }
        n += k;
    }
    bool operator==(const Digest&) const = default;
};

// The bytes of one transfer, from its seed (xorshift64*).
struct Bytes {
    std::uint64_t s;
    explicit Bytes(std::uint64_t seed) : s(seed | 1) {}
    void fill(char* p, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            s ^= s >> 12;
            s ^= s << 25;
            s ^= s >> 27;
            p[i] = static_cast<char>((s * 2685821657736338717ull) >> 56);
        }
    }
};

// ---- figures ----

struct Counter {
    std::atomic<std::int64_t> v{0};
    void operator++() { v.fetch_add(1, std::memory_order_relaxed); }
    void add(std::int64_t k) { v.fetch_add(k, std::memory_order_relaxed); }
    std::int64_t get() const { return v.load(std::memory_order_relaxed); }
};

struct Figures {
    Counter holdsOpen, holdsPeak, holdOpened, holdCut, holdPings, holdRefused;
    Counter shortDone, shortCut, shortRefused, shortBytes, shortSkipped;
    Counter fwdDone, fwdCut, fwdBytes;
    Counter resets, resetRefused;
    Counter silentClosed, silentLingered;
    Counter corrupt;  // any byte that differs from what was sent: must stay 0
    Counter changes, changeFailures, kills, restartFailures;
};
Figures fig;

// ---- the origin: echo tunnels, pinged tunnels and an HTTP echo ----

// 'E' + 8-byte length: echoes that many bytes back, then waits for the client to close.
// 'H': answers each 'p' with 'P'. Anything else: HTTP/1.1 keep-alive, each answer's body
// the request's body.
asio::awaitable<void> originConn(tcp::socket s) {
    boost::system::error_code optEc;
    s.set_option(tcp::no_delay(true), optEc);
    char first = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&first, 1), tok);
    if (ec) {
        co_return;
    }
    if (first == 'E') {
        std::uint64_t size = 0;
        auto [hec, hn] = co_await asio::async_read(s, asio::buffer(&size, 8), tok);
        std::vector<char> buf(64 * 1024);
        while (!hec && size > 0) {
            auto [rec, k] = co_await s.async_read_some(
                asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), size)), tok);
            if (rec) {
                co_return;
            }
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), tok);
            if (wec) {
                co_return;
            }
            size -= k;
        }
        co_await s.async_read_some(asio::buffer(buf), tok);
    } else if (first == 'H') {
        for (;;) {
            char p = 0;
            auto [rec, k] = co_await asio::async_read(s, asio::buffer(&p, 1), tok);
            if (rec) {
                co_return;
            }
            auto [wec, w] = co_await asio::async_write(s, asio::buffer("P", 1), tok);
            if (wec) {
                co_return;
            }
        }
    } else {
        boost::beast::flat_buffer buf;
        buf.commit(asio::buffer_copy(buf.prepare(1), asio::buffer(&first, 1)));
        for (;;) {
            http::request<http::string_body> req;
            auto [rec, k] = co_await http::async_read(s, buf, req, tok);
            if (rec) {
                co_return;
            }
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.body() = std::move(req.body());
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, w] = co_await http::async_write(s, res, tok);
            if (wec || !res.keep_alive()) {
                co_return;
            }
        }
    }
}

// ---- clients ----

struct Setup {
    std::uint16_t proxyPort = 0;
    std::uint16_t originPort = 0;
    std::string key;
};

// Everything of the clients runs on one loop; its sockets are listed so that the end of
// the run can close them all at once.
struct Clients {
    Clients(asio::io_context& c, Setup s) : ioc(c), setup(std::move(s)) {}
    asio::io_context& ioc;
    Setup setup;
    std::atomic<bool> stopping{false};
    std::unordered_set<tcp::socket*> open;
    int tasks = 0;
    std::mt19937_64 rng{20260101};

    std::uint64_t random(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    }
    Clock::duration jitter(double loS, double hiS) {
        return std::chrono::microseconds(
            static_cast<std::int64_t>(std::uniform_real_distribution<double>(loS, hiS)(rng) * 1e6));
    }
};

// Lists a socket (and counts a task) for its scope.
struct Listed {
    Clients& c;
    tcp::socket* s;
    Listed(Clients& cl, tcp::socket* sock) : c(cl), s(sock) {
        c.open.insert(s);
        ++c.tasks;
    }
    ~Listed() {
        c.open.erase(s);
        --c.tasks;
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
};

asio::awaitable<void> sleepFor(Clients& c, Clock::duration d) {
    // In slices, so that the end of the run is never kept waiting.
    auto end = Clock::now() + d;
    asio::steady_timer t(c.ioc);
    while (!c.stopping && Clock::now() < end) {
        t.expires_at(std::min(end, Clock::now() + 1s));
        co_await t.async_wait(tok);
    }
}

std::string proxyLogin(const Setup& s) {
    return "Basic " + vkch::util::base64Encode("vkconnect:" + s.key);
}

// A tunnel to the origin through the helper, by SOCKS5 (pipelined: greeting, login and
// request in one write) or HTTP CONNECT. False when the helper refused or failed it.
asio::awaitable<bool> openTunnel(Clients& c, tcp::socket& s, bool socks) {
    auto [cec] =
        co_await s.async_connect({asio::ip::address_v4::loopback(), c.setup.proxyPort}, tok);
    if (cec) {
        co_return false;
    }
    boost::system::error_code optEc;
    s.set_option(tcp::no_delay(true), optEc);
    const auto port = c.setup.originPort;
    if (socks) {
        std::string m("\x05\x01\x02\x01\x09vkconnect", 14);
        m += static_cast<char>(c.setup.key.size());
        m += c.setup.key;
        m += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        m += static_cast<char>(port >> 8);
        m += static_cast<char>(port & 0xFF);
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(m), tok);
        std::array<unsigned char, 14> r{};
        auto [rec, k] = co_await asio::async_read(s, asio::buffer(r), tok);
        co_return !wec && !rec && r[0] == 5 && r[1] == 2 && r[2] == 1 && r[3] == 0 && r[4] == 5 &&
            r[5] == 0;
    }
    std::string req =
        "CONNECT 127.0.0.1:" + std::to_string(port) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: " + proxyLogin(c.setup) + "\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(req), tok);
    if (wec) {
        co_return false;
    }
    // The origin says nothing before it is asked, so nothing past the head arrives here.
    std::string head;
    auto [rec, k] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", tok);
    co_return !rec && head.rfind("HTTP/1.1 200", 0) == 0 && head.size() == k;
}

enum class Echo { done, cut, corrupt };

// Echoes n bytes of the seed's stream through an open tunnel: writes them while reading
// the echo, each received chunk compared with the bytes expected there, and the digests
// of both sides compared at the end. resetAfter > 0: resets the connection once that many
// bytes came back.
asio::awaitable<Echo> echo(tcp::socket& s, std::uint64_t n, std::uint64_t seed,
                           std::uint64_t resetAfter) {
    std::string head = "E";
    head.append(reinterpret_cast<const char*>(&n), 8);
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), tok);
    if (hec) {
        co_return Echo::cut;
    }
    Digest sent, got;
    bool bad = false;
    auto writer = [&]() -> asio::awaitable<void> {
        Bytes out(seed);
        std::vector<char> buf(16 * 1024);
        for (std::uint64_t left = n; left > 0;) {
            auto k = std::min<std::uint64_t>(left, buf.size());
            out.fill(buf.data(), k);
            auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), tok);
            sent.add(buf.data(), w);
            if (ec) {
                co_return;
            }
            left -= k;
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        Bytes expect(seed);
        std::vector<char> buf(64 * 1024), want(64 * 1024);
        while (got.n < n) {
            auto [ec, k] = co_await s.async_read_some(
                asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - got.n)), tok);
            if (ec) {
                break;
            }
            expect.fill(want.data(), k);
            if (std::memcmp(buf.data(), want.data(), k) != 0) {
                bad = true;
            }
            got.add(buf.data(), k);
            if (resetAfter > 0 && got.n >= resetAfter) {
                break;
            }
        }
        if (got.n < n) {
            // Ends the writer too, whatever it waits for.
            boost::system::error_code ignored;
            if (resetAfter > 0) {
                s.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            s.close(ignored);
        }
    };
    co_await (writer() && reader());
    if (bad) {
        co_return Echo::corrupt;
    }
    if (got.n < n) {
        co_return Echo::cut;
    }
    co_return sent == got ? Echo::done : Echo::corrupt;
}

// A long-lived tunnel: pings every 2-4 s; when cut (a settings change, the upstream
// killed), opens a new one after a pause of up to 2 s.
asio::awaitable<void> hold(Clients& c, int id) {
    while (!c.stopping) {
        tcp::socket s(c.ioc);
        Listed listed(c, &s);
        bool ok = co_await openTunnel(c, s, id % 2 == 0);
        if (ok) {
            auto [wec, w] = co_await asio::async_write(s, asio::buffer("H", 1), tok);
            ok = !wec;
        }
        if (!ok) {
            ++fig.holdRefused;
        } else {
            ++fig.holdOpened;
            fig.holdsOpen.add(1);
            for (auto now = fig.holdsOpen.get(), peak = fig.holdsPeak.get(); now > peak;
                 peak = fig.holdsPeak.get()) {
                if (fig.holdsPeak.v.compare_exchange_weak(peak, now)) {
                    break;
                }
            }
            asio::steady_timer t(c.ioc);
            while (!c.stopping) {
                t.expires_after(c.jitter(2, 4));
                char b = 0;
                auto r =
                    co_await (s.async_read_some(asio::buffer(&b, 1), tok) || t.async_wait(tok));
                if (r.index() == 0) {
                    break;  // cut, or a byte nobody asked for
                }
                auto [pec, pw] = co_await asio::async_write(s, asio::buffer("p", 1), tok);
                auto [rec, k] = co_await asio::async_read(s, asio::buffer(&b, 1), tok);
                if (pec || rec) {
                    break;
                }
                if (b != 'P') {
                    ++fig.corrupt;
                    break;
                }
                ++fig.holdPings;
            }
            fig.holdsOpen.add(-1);
            if (!c.stopping) {
                ++fig.holdCut;
            }
        }
        boost::system::error_code ignored;
        s.close(ignored);
        co_await sleepFor(c, c.jitter(0.2, 2));
    }
}

asio::awaitable<void> shortTunnel(Clients& c, std::uint64_t seq) {
    tcp::socket s(c.ioc);
    Listed listed(c, &s);
    if (!co_await openTunnel(c, s, seq % 2 == 0)) {
        ++fig.shortRefused;
        co_return;
    }
    const auto n = c.random(1024, 256 * 1024);
    switch (co_await echo(s, n, seq * 7919 + 1, 0)) {
        case Echo::done:
            ++fig.shortDone;
            fig.shortBytes.add(static_cast<std::int64_t>(2 * n));
            break;
        case Echo::cut:
            ++fig.shortCut;
            break;
        case Echo::corrupt:
            ++fig.corrupt;
            break;
    }
}

asio::awaitable<void> resetting(Clients& c, std::uint64_t seq) {
    tcp::socket s(c.ioc);
    Listed listed(c, &s);
    if (!co_await openTunnel(c, s, seq % 2 == 1)) {
        ++fig.resetRefused;
        co_return;
    }
    auto r = co_await echo(s, 4 << 20, seq * 104729 + 3, c.random(1, 512 * 1024));
    if (r == Echo::corrupt) {
        ++fig.corrupt;
    } else {
        ++fig.resets;
    }
}

// Starts one task every period until the end, never more than most at once.
template <class Start>
asio::awaitable<void> steady(Clients& c, double perSecond, int most, Counter* skipped,
                             Start start) {
    if (perSecond <= 0) {
        co_return;
    }
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
    asio::steady_timer t(c.ioc);
    auto next = Clock::now();
    std::uint64_t seq = 0;
    auto inFlight = std::make_shared<int>(0);
    while (!c.stopping) {
        next += period;
        t.expires_at(next);
        co_await t.async_wait(tok);
        if (*inFlight >= most) {
            if (skipped != nullptr) {
                ++*skipped;
            }
            continue;
        }
        ++*inFlight;
        asio::co_spawn(c.ioc, start(seq++), [inFlight](std::exception_ptr e) {
            --*inFlight;
            logEscaped(e);
        });
    }
}

// Keep-alive forwarding on one client connection: POSTs with bodies the origin echoes.
asio::awaitable<void> forwarder(Clients& c, int id) {
    std::uint64_t seq = static_cast<std::uint64_t>(id) << 40;
    while (!c.stopping) {
        tcp::socket s(c.ioc);
        Listed listed(c, &s);
        auto [cec] =
            co_await s.async_connect({asio::ip::address_v4::loopback(), c.setup.proxyPort}, tok);
        boost::beast::flat_buffer buf;
        while (!cec && !c.stopping) {
            http::request<http::string_body> req{
                http::verb::post,
                "http://127.0.0.1:" + std::to_string(c.setup.originPort) + "/echo", 11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(c.setup.originPort));
            req.set(http::field::proxy_authorization, proxyLogin(c.setup));
            req.body().resize(c.random(1, 64 * 1024));
            Bytes(++seq).fill(req.body().data(), req.body().size());
            req.prepare_payload();
            Digest sent;
            sent.add(req.body().data(), req.body().size());
            auto [wec, w] = co_await http::async_write(s, req, tok);
            http::response<http::string_body> res;
            auto [rec, k] = co_await http::async_read(s, buf, res, tok);
            if (wec || rec) {
                ++fig.fwdCut;
                break;
            }
            if (res.result() != http::status::ok) {
                ++fig.fwdCut;  // the dial failed: the helper's own answer
                if (!res.keep_alive()) {
                    break;
                }
                continue;
            }
            Digest got;
            got.add(res.body().data(), res.body().size());
            if (!(got == sent)) {
                ++fig.corrupt;
                break;
            }
            ++fig.fwdDone;
            fig.fwdBytes.add(static_cast<std::int64_t>(2 * got.n));
            if (!res.keep_alive()) {
                break;
            }
            co_await sleepFor(c, 10ms);
        }
        boost::system::error_code ignored;
        s.close(ignored);
        co_await sleepFor(c, c.jitter(0.1, 1));
    }
}

// A client that connects and says nothing: the helper must close it by its handshake
// limit (30 s).
asio::awaitable<void> silent(Clients& c) {
    while (!c.stopping) {
        tcp::socket s(c.ioc);
        Listed listed(c, &s);
        auto [cec] =
            co_await s.async_connect({asio::ip::address_v4::loopback(), c.setup.proxyPort}, tok);
        if (cec) {
            co_await sleepFor(c, 1s);
            continue;
        }
        asio::steady_timer t(c.ioc, 45s);
        char b = 0;
        auto r = co_await (s.async_read_some(asio::buffer(&b, 1), tok) || t.async_wait(tok));
        if (c.stopping) {
            break;
        }
        if (r.index() == 0) {
            ++fig.silentClosed;
        } else {
            ++fig.silentLingered;
        }
        co_await sleepFor(c, c.jitter(0, 2));
    }
}

// ---- upstreams ----

struct Upstreams {
    vkch::testing::UpstreamPeer socks{vkch::testing::UpstreamPeer::Kind::microsocks};
    vkch::testing::UpstreamPeer http{vkch::testing::UpstreamPeer::Kind::tinyproxy,
                                     {.timeout = 600, .maxClients = 30000}};

    vkch::testing::UpstreamPeer& of(bool isSocks) { return isSocks ? socks : http; }
};

// ---- the helper's figures ----

int openFds(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

// Opens one tunnel and, when the helper granted it, keeps its socket open in kept.
asio::awaitable<void> warmTunnel(Clients& c, int id,
                                 std::vector<std::unique_ptr<tcp::socket>>& kept) {
    auto s = std::make_unique<tcp::socket>(c.ioc);
    if (co_await openTunnel(c, *s, id % 2 == 0)) {
        kept.push_back(std::move(s));
    }
}

std::int64_t activeOf(const HelperRun& h) {
    auto st = h.api("GET", "/api/status");
    if (st.is_discarded() || !st.contains("stats")) {
        return -1;
    }
    return st["stats"].value("active", std::int64_t{-1});
}

long recoveredLines(const HelperRun& h) {
    std::ifstream f(h.cfg.path() / "helper.log");
    long n = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.find("recovered") != std::string::npos ||
            line.find("internal error") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double minutes = 30;
    // 10,000 would need more than the 20,000 descriptors a process may have here: the
    // helper holds two per tunnel, and so does this tool (client and origin side).
    int holds = 9000;
    double rate = 50;
    int forwarders = 16;
    double resets = 5;
    int silents = 100;
    double changeEvery = 5;
    double killEvery = 60;
    std::string helperPath = vkch::testing::helperExe().string();
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (i + 1 == argc) {
            // Also --help: a run is half an hour, so nothing starts on a lone word.
            std::fprintf(stderr,
                         "usage: vk_soak [--minutes M] [--holds N] [--rate R] [--forwarders N] "
                         "[--resets R] [--silent N] [--change-every S] [--kill-every S] "
                         "[--helper PATH]\n");
            return 2;
        }
        std::string v = argv[i + 1];
        if (a == "--minutes") {
            minutes = std::stod(v);
        } else if (a == "--holds") {
            holds = std::stoi(v);
        } else if (a == "--rate") {
            rate = std::stod(v);
        } else if (a == "--forwarders") {
            forwarders = std::stoi(v);
        } else if (a == "--resets") {
            resets = std::stod(v);
        } else if (a == "--silent") {
            silents = std::stoi(v);
        } else if (a == "--change-every") {
            changeEvery = std::stod(v);
        } else if (a == "--kill-every") {
            killEvery = std::stod(v);
        } else if (a == "--helper") {
            helperPath = v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }

    // Each tunnel costs a descriptor here, two in the helper and two in the upstream; all of
    // them inherit the limit. Raising the hard limit needs privileges; else the hard limit.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rlimit want{262144, 262144};
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
    std::printf("open-file limit %llu\n", static_cast<unsigned long long>(rl.rlim_cur));

    Loop originLoop, clientLoop;
    auto originAcc = listen0(originLoop.ioc);
    originAcc.listen(4096);
    Setup setup;
    setup.originPort = originAcc.local_endpoint().port();
    asio::co_spawn(originLoop.ioc, acceptLoop(std::move(originAcc), originConn, nullptr),
                   logEscaped);
    originLoop.start();

    Upstreams ups;
    HelperRun helper(helperPath);
    if (!helper.started()) {
        std::fprintf(stderr, "helper did not start\n");
        return 1;
    }
    setup.proxyPort = helper.proxyPort;
    setup.key = helper.key;
    bool currentSocks = true;
    auto setCurrent = [&] {
        return currentSocks ? helper.setUpstream("socks5", ups.socks.port(), "bob", "pa55word")
                            : helper.setUpstream("http", ups.http.port(), "bob", "pa55word");
    };
    if (!setCurrent()) {
        std::fprintf(stderr, "setting the upstream failed\n");
        return 1;
    }
    // One tunnel each way first, so the start figures include what any first use allocates.
    {
        Clients warm(clientLoop.ioc, setup);
        asio::co_spawn(clientLoop.ioc, shortTunnel(warm, 1), logEscaped);
        asio::co_spawn(clientLoop.ioc, shortTunnel(warm, 2), logEscaped);
        clientLoop.ioc.run();
        clientLoop.ioc.restart();
    }
    const pid_t hp = helper.pid();
    const int fds0 = openFds(hp);
    const long rss0 = rssKiB(hp);
    std::printf("start: helper pid %d, %d open descriptors, RSS %ld KiB\n", static_cast<int>(hp),
                fds0, rss0);
    // The long-lived tunnels' full count opened once and closed again before the load. The
    // event loop keeps one record per socket it ever held at once, and each pins the
    // allocator's pages around it, so the memory a peak leaves behind shows here; what the
    // load adds on top of it is what must not grow.
    long rssWarm = rss0;
    {
        Clients warm(clientLoop.ioc, setup);
        std::vector<std::unique_ptr<tcp::socket>> kept;
        for (int i = 0; i < holds; ++i) {
            asio::co_spawn(clientLoop.ioc, warmTunnel(warm, i, kept), logEscaped);
        }
        clientLoop.ioc.run();
        clientLoop.ioc.restart();
        const auto warmed = kept.size();
        kept.clear();
        vkch::testing::eventually([&] { return activeOf(helper) == 0; }, 60s);
        // The helper hands freed memory back a few seconds after its last connection closed.
        std::this_thread::sleep_for(8s);
        rssWarm = rssKiB(hp);
        std::printf("after %zu tunnels at once, opened and closed: RSS %ld KiB (%+.1f MiB)\n",
                    warmed, rssWarm, static_cast<double>(rssWarm - rss0) / 1024);
    }
    std::printf(
        "load for %.1f min: %d long-lived tunnels, %.0f short tunnels/s, %d keep-alive "
        "forwarders, %.1f resets/s, %d silent clients; settings switched every %.0f s, the "
        "upstream killed every %.0f s\n",
        minutes, holds, rate, forwarders, resets, silents, changeEvery, killEvery);

    Clients clients(clientLoop.ioc, setup);
    auto spawnAll = [&] {
        for (int i = 0; i < holds; ++i) {
            asio::co_spawn(clientLoop.ioc, hold(clients, i), logEscaped);
        }
        for (int i = 0; i < forwarders; ++i) {
            asio::co_spawn(clientLoop.ioc, forwarder(clients, i), logEscaped);
        }
        for (int i = 0; i < silents; ++i) {
            asio::co_spawn(clientLoop.ioc, silent(clients), logEscaped);
        }
        asio::co_spawn(clientLoop.ioc,
                       steady(clients, rate, 1000, &fig.shortSkipped,
                              [&](std::uint64_t seq) { return shortTunnel(clients, seq); }),
                       logEscaped);
        asio::co_spawn(clientLoop.ioc,
                       steady(clients, resets, 100, nullptr,
                              [&](std::uint64_t seq) { return resetting(clients, seq); }),
                       logEscaped);
    };
    asio::post(clientLoop.ioc, spawnAll);
    clientLoop.start();

    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(minutes * 60));
    auto nextChange = t0 + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(changeEvery));
    auto nextKill =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(killEvery));
    auto nextReport = t0 + 60s;
    bool helperDied = false;
    double openSum = 0;
    std::int64_t samples = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        openSum += static_cast<double>(fig.holdsOpen.get());
        ++samples;
        if (!helper.proc->running()) {
            helperDied = true;
            break;
        }
        auto now = Clock::now();
        if (changeEvery > 0 && now >= nextChange) {
            currentSocks = !currentSocks;
            if (setCurrent()) {
                ++fig.changes;
            } else {
                ++fig.changeFailures;
            }
            nextChange = now + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(changeEvery));
        }
        if (killEvery > 0 && now >= nextKill) {
            ups.of(currentSocks).kill();
            ++fig.kills;
            std::this_thread::sleep_for(1s);
            if (!ups.of(currentSocks).start()) {
                ++fig.restartFailures;
            }
            nextKill = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(killEvery));
        }
        if (now >= nextReport) {
            std::printf(
                "%5.0f s: tunnels open %lld (peak %lld), short %lld ok / %lld cut, forwarded "
                "%lld, resets %lld, silent closed %lld, corrupt %lld; helper %d fds, RSS %ld "
                "KiB\n",
                secs(now - t0), static_cast<long long>(fig.holdsOpen.get()),
                static_cast<long long>(fig.holdsPeak.get()),
                static_cast<long long>(fig.shortDone.get()),
                static_cast<long long>(fig.shortCut.get()),
                static_cast<long long>(fig.fwdDone.get()), static_cast<long long>(fig.resets.get()),
                static_cast<long long>(fig.silentClosed.get()),
                static_cast<long long>(fig.corrupt.get()), openFds(hp), rssKiB(hp));
            nextReport += 60s;
        }
    }

    // The load stops: every client closes, then the helper must come back to rest.
    const int fdsPeakish = helperDied ? -1 : openFds(hp);
    clients.stopping = true;
    std::promise<void> closed;
    asio::post(clientLoop.ioc, [&] {
        for (auto* s : clients.open) {
            boost::system::error_code ignored;
            s->close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait_for(10s);
    vkch::testing::eventually(
        [&] {
            std::promise<int> left;
            auto f = left.get_future();
            asio::post(clientLoop.ioc, [&] { left.set_value(clients.tasks); });
            return f.wait_for(5s) == std::future_status::ready && f.get() == 0;
        },
        60s);
    std::int64_t active = -1;
    bool rested = !helperDied && vkch::testing::eventually(
                                     [&] {
                                         active = activeOf(helper);
                                         return active == 0;
                                     },
                                     60s);
    // Closing goes on a moment after Active drops; descriptors are read once that settled.
    int fds1 = -1;
    if (!helperDied) {
        vkch::testing::eventually(
            [&] {
                fds1 = openFds(hp);
                return fds1 <= fds0;
            },
            20s);
    }
    // The helper hands freed memory back a few seconds after the last connection closed.
    long rss1 = -1;
    if (!helperDied) {
        vkch::testing::eventually(
            [&] {
                rss1 = rssKiB(hp);
                return rss1 - rssWarm <= 16 * 1024;
            },
            20s);
    }
    const bool alive = !helperDied && helper.proc->running();
    const long recovered = recoveredLines(helper);
    clientLoop.ioc.stop();

    const double el = secs(Clock::now() - t0);
    std::printf("\nsoak figures after %.0f s\n", el);
    std::printf(
        "  long-lived tunnels: %.0f open on average, peak %lld at once, %lld opened, %lld cut "
        "(settings "
        "change or upstream killed), %lld refused, %lld pings answered\n",
        openSum / static_cast<double>(std::max<std::int64_t>(1, samples)),
        static_cast<long long>(fig.holdsPeak.get()), static_cast<long long>(fig.holdOpened.get()),
        static_cast<long long>(fig.holdCut.get()), static_cast<long long>(fig.holdRefused.get()),
        static_cast<long long>(fig.holdPings.get()));
    std::printf(
        "  short tunnels: %lld echoed whole and checked (%.1f MiB), %lld cut, %lld "
        "refused, %lld not started (1000 in flight)\n",
        static_cast<long long>(fig.shortDone.get()),
        static_cast<double>(fig.shortBytes.get()) / (1 << 20),
        static_cast<long long>(fig.shortCut.get()), static_cast<long long>(fig.shortRefused.get()),
        static_cast<long long>(fig.shortSkipped.get()));
    std::printf(
        "  keep-alive forwarding: %lld exchanges checked (%.1f MiB), %lld cut or "
        "refused\n",
        static_cast<long long>(fig.fwdDone.get()),
        static_cast<double>(fig.fwdBytes.get()) / (1 << 20),
        static_cast<long long>(fig.fwdCut.get()));
    std::printf("  resets mid-transfer: %lld (%lld refused before the transfer)\n",
                static_cast<long long>(fig.resets.get()),
                static_cast<long long>(fig.resetRefused.get()));
    std::printf("  silent clients: %lld closed by the helper, %lld still open after 45 s\n",
                static_cast<long long>(fig.silentClosed.get()),
                static_cast<long long>(fig.silentLingered.get()));
    std::printf(
        "  settings changes: %lld (%lld refused); upstream kills: %lld (%lld restarts "
        "failed)\n",
        static_cast<long long>(fig.changes.get()), static_cast<long long>(fig.changeFailures.get()),
        static_cast<long long>(fig.kills.get()), static_cast<long long>(fig.restartFailures.get()));
    std::printf("  bytes that differ from what was sent: %lld transfers\n",
                static_cast<long long>(fig.corrupt.get()));
    std::printf("  helper: %s, %ld internal-error lines in its log\n",
                alive ? "running" : "NOT RUNNING", recovered);
    std::printf("  Active after the load: %lld\n", static_cast<long long>(active));
    std::printf("  open descriptors: %d at the start, %d under load, %d after\n", fds0, fdsPeakish,
                fds1);
    std::printf(
        "  RSS: %ld KiB at the start, %ld KiB after the warm-up, %ld KiB after (%+.1f MiB over "
        "the start, %+.1f MiB over the warm-up)\n",
        rss0, rssWarm, rss1, static_cast<double>(rss1 - rss0) / 1024,
        static_cast<double>(rss1 - rssWarm) / 1024);

    // Margins: descriptors exactly back; RSS within 16 MiB of the warm-up's rest point
    // (allocator arenas and the idle relay buffers kept for the next burst stay), so that
    // anything a tunnel leaks shows over the hundreds of thousands the load opens.
    std::vector<std::string> failures;
    if (!alive) {
        failures.push_back("the helper is not running");
    }
    if (recovered > 0) {
        failures.push_back("internal errors in the helper's log");
    }
    if (fig.corrupt.get() > 0) {
        failures.push_back("transfers whose bytes differ");
    }
    if (!rested) {
        failures.push_back("Active did not come back to 0");
    }
    if (fds1 < 0 || fds1 > fds0) {
        failures.push_back("descriptors left open");
    }
    if (rss1 < 0 || rss1 - rssWarm > 16 * 1024) {
        failures.push_back("RSS did not come back within 16 MiB of the warm-up");
    }
    if (fig.silentLingered.get() > 0) {
        failures.push_back("silent clients kept open");
    }
    for (const auto& f : failures) {
        std::printf("FAILED: %s\n", f.c_str());
    }
    std::printf("%s\n",
                failures.empty() ? "soak: everything back at rest, nothing lost" : "soak: FAILED");
    helper.proc->signal(SIGTERM);
    helper.proc->wait();
    return failures.empty() ? 0 : 1;
}
