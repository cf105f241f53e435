// New tunnels through DialTCP against an in-process SOCKS5 upstream (on its own thread):
// tunnels per second and client CPU per tunnel, pipelined vs step by step, and the time to
// an open tunnel when a relay adds 25 ms each way in front of the upstream.
//
//   build/<dir>/tests/bench/vk_dial_bench --benchmark_min_time=2

#include <sys/resource.h>

#include <deque>
#include <thread>

#include <benchmark/benchmark.h>

#include "upstream/dial.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;
using net::tcp;

// Completion handler for co_spawn: e is null when the coroutine ended normally, and rethrowing is
// how the message is reached.
void logEscaped(std::exception_ptr e) {
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "bench task failed: %s\n", ex.what());
        }
    }
}

// A minimal SOCKS5 server with username/password that reads every message with exact
// reads (so pipelined input works), answers success without dialing anything, then waits
// for the client to close.
asio::awaitable<bool> readN(tcp::socket& s, std::vector<std::uint8_t>& b, std::size_t n) {
    // True only when all n bytes arrived; an early close gives false. The buffer is built from a
    // raw pointer, so n must not exceed b.size().
    auto [ec, got] =
        co_await asio::async_read(s, asio::buffer(b.data(), n), as_tuple(use_awaitable));
    co_return !ec;
}

// bytes is taken by value so that the coroutine frame owns it until the write completes.
asio::awaitable<bool> send(tcp::socket& s, std::string bytes) {
    auto [ec, got] = co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
    co_return !ec;
}

asio::awaitable<void> socksSession(tcp::socket s) {
    // Length fields are single bytes, so the longest read below is 255 + 2 = 257 bytes and 512 is
    // enough.
    std::vector<std::uint8_t> b(512);
    if (!co_await readN(s, b, 2) || !co_await readN(s, b, b[1])) {
        co_return;
    }
    co_await send(s, std::string("\x05\x02", 2));
    if (!co_await readN(s, b, 2)) {
        co_return;
    }
    std::size_t userLen = b[1];
    // The extra byte is the password length, which lands right behind the name: for "user" five
    // bytes are read and b[4] holds the length.
    if (!co_await readN(s, b, userLen + 1)) {
        co_return;
    }
    std::size_t passLen = b[userLen];
    if (!co_await readN(s, b, passLen)) {
        co_return;
    }
    // The length is given because a string built from the bare literal would end at the zero byte.
    co_await send(s, std::string("\x01\x00", 2));
    if (!co_await readN(s, b, 4)) {
        co_return;
    }
    // What remains is the address and a two-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6. A name
    // carries its own length byte first, so "example.com" leaves 11 + 2 = 13.
    std::size_t rest = b[3] == 1 ? 6 : b[3] == 4 ? 18 : 0;
    if (b[3] == 3) {
        if (!co_await readN(s, b, 1)) {
            co_return;
        }
        rest = std::size_t{b[0]} + 2;
    }
    if (!co_await readN(s, b, rest)) {
        co_return;
    }
    co_await send(s, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    // Keeps the tunnel open until the client closes or sends something; returning then destroys s,
    // which closes this side.
    co_await s.async_read_some(asio::buffer(b), as_tuple(use_awaitable));
}

asio::awaitable<void> socksServer(tcp::acceptor* a) {
    for (;;) {
        auto [ec, s] = co_await a->async_accept(as_tuple(use_awaitable));
        if (ec) {
            co_return;
        }
        asio::co_spawn(a->get_executor(), socksSession(std::move(s)), logEscaped);
    }
}

// One direction of the delaying relay: every chunk leaves `delay` after it arrived, in order.
asio::awaitable<void> delayedCopy(std::shared_ptr<tcp::socket> from,
                                  std::shared_ptr<tcp::socket> to, Clock::duration delay) {
    // Empty data marks the end of the stream; a successful read into a non-empty buffer yields at
    // least one byte, so no real chunk looks like it.
    struct Chunk {
        Clock::time_point due;
        std::string data;
    };
    auto queue = std::make_shared<std::deque<Chunk>>();
    // Serves as a condition variable: it never expires by itself, and the reader cancels it to
    // announce a new chunk.
    auto wake =
        std::make_shared<asio::steady_timer>(from->get_executor(), Clock::time_point::max());
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame; captures would live in the lambda object and could be gone when the
    // coroutine resumes.
    auto writer = [](std::shared_ptr<tcp::socket> out, std::shared_ptr<std::deque<Chunk>> q,
                     std::shared_ptr<asio::steady_timer> w) -> asio::awaitable<void> {
        for (;;) {
            // Reader and writer share one thread and nothing suspends between this check and the
            // wait, so no chunk can slip in unnoticed. A cancel that finds no wait pending is
            // harmless, since the queue is looked at again first.
            if (q->empty()) {
                w->expires_at(Clock::time_point::max());
                co_await w->async_wait(as_tuple(use_awaitable));
                if (q->empty()) {
                    if (!out->is_open()) {
                        co_return;
                    }
                    continue;
                }
            }
            asio::steady_timer t(out->get_executor(), q->front().due);
            co_await t.async_wait(as_tuple(use_awaitable));
            // The marker comes after the data queued before it, so the half-close is passed on
            // last and the opposite direction can go on.
            if (q->front().data.empty()) {
                error_code ignored;
                out->shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            // The chunk stays queued until its write is done because the buffer points into it;
            // push_back on a deque leaves references to its elements valid.
            auto [ec, n] = co_await asio::async_write(*out, asio::buffer(q->front().data),
                                                      as_tuple(use_awaitable));
            q->pop_front();
            if (ec) {
                co_return;
            }
        }
    };
    asio::co_spawn(from->get_executor(), writer(to, queue, wake), logEscaped);
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        // The due time is fixed on arrival, so delays overlap instead of adding up: chunks read at
        // 0 and 10 ms are due at 25 and 35 ms with a 25 ms delay. A read error ends the stream
        // just as EOF does.
        queue->push_back({Clock::now() + delay, ec ? std::string() : std::string(buf.data(), n)});
        wake->cancel();
        if (ec) {
            co_return;
        }
    }
}

asio::awaitable<void> relayServer(tcp::acceptor* a, std::uint16_t target, Clock::duration delay) {
    for (;;) {
        auto [ec, s] = co_await a->async_accept(as_tuple(use_awaitable));
        if (ec) {
            co_return;
        }
        auto in = std::make_shared<tcp::socket>(std::move(s));
        auto out = std::make_shared<tcp::socket>(a->get_executor());
        auto [cec] = co_await out->async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), as_tuple(use_awaitable));
        if (cec) {
            // Leaving this round drops the last reference to in, which closes the client's
            // connection.
            continue;
        }
        // Without this, Nagle's algorithm could hold back small handshake messages and add to the
        // intended delay.
        in->set_option(tcp::no_delay(true));
        out->set_option(tcp::no_delay(true));
        // Both directions share the two sockets, which close once the last coroutine holding them
        // ends.
        asio::co_spawn(a->get_executor(), delayedCopy(in, out, delay), logEscaped);
        asio::co_spawn(a->get_executor(), delayedCopy(out, in, delay), logEscaped);
    }
}

// The upstream (and, when asked, the relay in front of it) on a thread of its own.
class Upstreams {
public:
    // Port 0 lets the system pick free ports. Both accept loops are queued before the thread
    // starts, so run() has work from the outset.
    Upstreams()
        : socks(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          relay(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, socksServer(&socks), logEscaped);
        asio::co_spawn(io, relayServer(&relay, socks.local_endpoint().port(), 25ms), logEscaped);
        thread = std::thread([this] { io.run(); });
    }
    ~Upstreams() {
        // The accept loops would keep run() going, so it is stopped first; joining then ensures
        // that no handler still uses the members being destroyed.
        io.stop();
        thread.join();
    }
    std::uint16_t socksPort() const { return socks.local_endpoint().port(); }
    std::uint16_t relayPort() const { return relay.local_endpoint().port(); }

private:
    asio::io_context io;
    tcp::acceptor socks;
    tcp::acceptor relay;
    std::thread thread;
};

Upstreams& upstreams() {
    // Started on first use and shared by the benchmarks until the process exits.
    static Upstreams u;
    return u;
}

asio::awaitable<bool> openAndClose(Dialer& d, Upstream u) {
    auto r = co_await d.DialTCP(u, Clock::now() + 25s, "example.com", 443);
    if (r) {
        (*r)->close();
    }
    co_return r.has_value();
}

// User-mode CPU of this thread: the dial path's own work, without the kernel's.
double threadUserMicros() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec) * 1e6 + static_cast<double>(ru.ru_utime.tv_usec);
}

void runDials(benchmark::State& state, std::uint16_t port, bool pipelined) {
    Upstream u{"socks5", "127.0.0.1", port, "user", "password"};
    // Each handshake is timed in full, so no spare does half of it ahead.
    DialSettings settings;
    settings.spares.most = 0;
    // Looks at the default setting before it is overwritten below, so that a pipelined run is not
    // silently measured step by step.
    if (pipelined && !settings.pipelining) {
        state.SkipWithError("pipelining is switched off (VKCH_NO_PIPELINE)");
        return;
    }
    settings.pipelining = pipelined;
    // Declared before io, so io is destroyed first and takes any leftover coroutine with it while
    // the dialer it refers to still exists.
    Dialer dialer(settings);
    asio::io_context io;
    std::int64_t failures = 0;
    double userStart = threadUserMicros();
    for (auto _ : state) {
        bool ok = false;
        asio::co_spawn(io, openAndClose(dialer, u), [&](std::exception_ptr e, bool r) {
            logEscaped(e);
            // If the coroutine threw, r is a default false, so the dial counts as a failure.
            ok = r;
        });
        // run() leaves the context stopped once it is out of work, and without a restart the next
        // run() would return at once. One dial thus finishes before the next begins.
        io.restart();
        io.run();
        failures += ok ? 0 : 1;
    }
    // The rate covers failed dials too, so it means tunnels per second only while failures is 0.
    state.counters["tunnels/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    // The divisor is at least 1, which avoids dividing by zero when no iteration ran.
    state.counters["user_us/tunnel"] =
        (threadUserMicros() - userStart) /
        static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_DialPipelined(benchmark::State& state) { runDials(state, upstreams().socksPort(), true); }
void BM_DialDelayedPipelined(benchmark::State& state) {
    runDials(state, upstreams().relayPort(), true);
}
void BM_DialDelayedStepByStep(benchmark::State& state) {
    runDials(state, upstreams().relayPort(), false);
}
void BM_DialStepByStep(benchmark::State& state) { runDials(state, upstreams().socksPort(), false); }

// Wall time is used because this thread sleeps while the upstream's thread answers, which CPU time
// would miss.
BENCHMARK(BM_DialPipelined)->UseRealTime();
BENCHMARK(BM_DialStepByStep)->UseRealTime();
// A round trip through the relay takes at least 50 ms: waiting for the method, login and connect
// replies in turn costs about 150 ms, sending everything at once about 50.
BENCHMARK(BM_DialDelayedPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DialDelayedStepByStep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vkch::upstream

BENCHMARK_MAIN();
