// Load tool for the local proxy: starts the real helper, points it at a fast SOCKS5
// upstream fixture on loopback, and measures tunnels and forwarding side by side with the
// same transfers made straight through the fixture. Prints figures; never fails on them.
//
//   frontends_load [--gib N] [--tunnels N] [--idle N] [--reps N]
//                  [--only bulk,tunnels,forward,idle,ttfb] [--helper PATH]
//
// Bounded everywhere: every loop has a fixed count and every wait a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "load_fixtures.hpp"
#include "localproxy/relay.hpp"
#include "net/socks_wire.hpp"
#include "testsupport.hpp"
#include "util/base64.hpp"

namespace {

using namespace vkch::bench;
using vkch::net::ConnPtr;
using vkch::net::TcpConn;

// Runs both directions at once but returns when the direction that writes to a ends. The spawned
// direction goes on alone and keeps its connections alive through its own ConnPtr copies.
// socksConn passes the client as a, so a download is over once the target's data has gone through,
// and the close calls after it then end the other direction.
asio::awaitable<void> tunnel(ConnPtr a, ConnPtr b) {
    auto ex = co_await asio::this_coro::executor;
    auto dir = [](ConnPtr dst, ConnPtr src) -> asio::awaitable<void> {
        co_await vkch::localproxy::relay(dst, src);
        // Passes the end of the stream on, so a peer that reads until end of file, as drain does,
        // sees the transfer finish.
        dst->closeWrite();
    };
    asio::co_spawn(ex, dir(b, a), logEscaped);
    co_await dir(a, b);
}

// Origin: 'D' + 8-byte size: sends that many bytes and closes. 'P': answers "pong" and
// waits for the next 'P'. "GET": answers HTTP/1.1 keep-alive requests with "ok".
asio::awaitable<void> originConn(tcp::socket s) {
    // One block shared by all connections and only ever read, so sending costs the origin no
    // allocation or fill per chunk. The last chunk is cut by the min below: a size of 1.5 MiB goes
    // out as 1 MiB and then 0.5 MiB.
    static const std::vector<char> chunk(1 << 20, 'x');
    s.set_option(tcp::no_delay(true));
    char first = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&first, 1), tok);
    if (ec) {
        co_return;
    }
    if (first == 'D') {
        std::uint64_t size = 0;
        // The eight bytes are taken in the machine's own byte order. That works because
        // downloadRequest writes them from the same process.
        auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(&size, 8), tok);
        while (!ec2 && size > 0) {
            auto k = std::min<std::uint64_t>(size, chunk.size());
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), k), tok);
            if (wec) {
                break;
            }
            size -= k;
        }
        // Closes only the sending side, then waits for one read to finish, so the socket is not
        // destroyed while the client is still taking the tail of the data.
        s.shutdown(tcp::socket::shutdown_send, ec);
        char sink[64];
        co_await s.async_read_some(asio::buffer(sink), tok);
    } else if (first == 'P') {
        for (;;) {
            // The explicit length 4 leaves out the literal's closing zero byte; clients read
            // exactly four bytes. After the first 'P', whatever single byte arrives brings the
            // next pong, since its value is not checked.
            co_await asio::async_write(s, asio::buffer("pong", 4), tok);
            auto [rec, k] = co_await asio::async_read(s, asio::buffer(&first, 1), tok);
            if (rec) {
                break;
            }
        }
    } else {
        // The byte already read to choose the mode is part of the request, so it goes back to the
        // front of the buffer.
        std::string buf(1, first);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (;;) {
            auto [rec, k] =
                co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tok);
            if (rec) {
                break;
            }
            // Removes just the request that was answered. async_read_until may have read beyond
            // the blank line, and those bytes must stay for the next round.
            buf.erase(0, k);
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply), tok);
            if (wec) {
                break;
            }
        }
    }
}

// A fast SOCKS5 upstream (any login accepted; CONNECT and pipelined handshakes); the
// destination host is taken to be this machine. Relays with the proxy's own relay, so it
// is not the bottleneck.
// The next SOCKS5 message from the reader, reading more while it is incomplete.
template <class Parse>
asio::awaitable<std::optional<std::invoke_result_t<Parse, std::string_view>>> nextMessage(
    TcpConn& c, boost::beast::flat_buffer& rd, Parse parse) {
    for (;;) {
        // Parsing is tried before reading because a pipelined client may already have delivered
        // this message with the previous one. Reading first would then wait for bytes that never
        // come.
        auto p = parse(std::string_view(static_cast<const char*>(rd.data().data()), rd.size()));
        if (p.status == vkch::util::ParseStatus::done) {
            // Drops only the bytes of this message; the rest stays in rd for the next call, or for
            // the tunnel once the handshake is over.
            rd.consume(p.used);
            co_return p;
        }
        if (p.status == vkch::util::ParseStatus::bad) {
            // A malformed message and a lost connection look the same to the caller, which in both
            // cases just ends the connection.
            co_return std::nullopt;
        }
        auto [ec, n] = co_await c.async_read_some(rd.prepare(4096), tok);
        if (ec) {
            co_return std::nullopt;
        }
        rd.commit(n);
    }
}

// Serves one upstream connection: greeting, optional login, request, then the tunnel. The single
// buffer rd passes through all steps, so a client may send everything in one go, as openTunnel
// does for SOCKS5.
asio::awaitable<void> socksConn(tcp::socket s) {
    namespace socks = vkch::net::socks;
    auto ex = co_await asio::this_coro::executor;
    s.set_option(tcp::no_delay(true));
    auto c = std::make_shared<TcpConn>(std::move(s));
    boost::beast::flat_buffer rd;
    auto g =
        co_await nextMessage(*c, rd, [](std::string_view b) { return socks::parseGreeting(b); });
    if (!g) {
        co_return;
    }
    // Picks login (method 2) whenever the client offers it, otherwise no authentication (method
    // 0). It does not check that method 0 was among the offers.
    bool login = g->value.find('\x02') != std::string::npos;
    std::string choice{'\x05', login ? '\x02' : '\x00'};
    co_await asio::async_write(*c, asio::buffer(choice), tok);
    if (login) {
        auto l =
            co_await nextMessage(*c, rd, [](std::string_view b) { return socks::parseLogin(b); });
        if (!l) {
            co_return;
        }
        co_await asio::async_write(*c, asio::buffer("\x01\x00", 2), tok);
    }
    auto req = co_await nextMessage(*c, rd, [](std::string_view b) {
        return socks::parseMessage(b, socks::Versions::checked);
    });
    if (!req) {
        co_return;
    }
    // Only the port of the requested address is used; the connection below goes to loopback
    // whatever host was asked for.
    auto port = static_cast<std::uint16_t>(req->value.addr.Port);
    tcp::socket out(ex);
    auto [cec] = co_await out.async_connect({asio::ip::address_v4::loopback(), port}, tok);
    // Both replies are ten bytes: version, result code, reserved, address type 1 (IPv4), four
    // address bytes and two port bytes, the last six zero. Code 5 stands for every connect error,
    // whatever the real cause.
    const char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const char bad[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(*c, asio::buffer(cec ? bad : ok, 10), tok);
    if (cec) {
        co_return;
    }
    out.set_option(tcp::no_delay(true));
    // Bytes that came in behind the request are still in rd, for example the 'P' sent ahead by a
    // client. They are handed over with the connection, otherwise the origin would never get them.
    ConnPtr client = vkch::net::withBuffered(c, std::move(rd));
    ConnPtr target = std::make_shared<TcpConn>(std::move(out));
    co_await tunnel(client, target);
    client->close();
    target->close();
}

// A TCP relay that holds every chunk for a fixed one-way delay, keeping order.
struct DelayDir {
    explicit DelayDir(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<std::pair<Clock::time_point, std::string>> q;  // empty string: end
    asio::steady_timer wake;
};

// Stamps each chunk with the time it may leave and queues it for delayWriter. The delay is the
// same for all chunks, so due times follow arrival order and the front of the queue is always
// next. The socket is taken by reference and must outlive the coroutine.
asio::awaitable<void> delayReader(tcp::socket& src, std::shared_ptr<DelayDir> d,
                                  Clock::duration delay) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto [ec, n] = co_await src.async_read_some(asio::buffer(buf), tok);
        // A read into a non-empty buffer gives zero bytes only with an error or end of file, so
        // data never looks like the empty end marker. The marker is delayed too and so cannot
        // overtake the data before it.
        d->q.emplace_back(Clock::now() + delay, ec ? std::string() : std::string(buf.data(), n));
        d->wake.cancel();
        if (ec) {
            co_return;
        }
    }
}

asio::awaitable<void> delayWriter(tcp::socket& dst, std::shared_ptr<DelayDir> d) {
    for (;;) {
        // The timer serves as a wake-up signal: it is set to never expire and delayReader cancels
        // it after queueing. If the writer is busy at that moment the cancel wakes nobody, but
        // nothing is lost, because the queue is checked again before each wait.
        while (d->q.empty()) {
            d->wake.expires_at(Clock::time_point::max());
            co_await d->wake.async_wait(tok);
        }
        // Waits for the due time of the front chunk, not for a full delay per chunk. Chunks that
        // arrived together leave together, and one already overdue goes out at once, so the delay
        // does not limit throughput.
        asio::steady_timer t(dst.get_executor(), d->q.front().first);
        co_await t.async_wait(tok);
        auto data = std::move(d->q.front().second);
        d->q.pop_front();
        if (data.empty()) {
            boost::system::error_code ec;
            dst.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(dst, asio::buffer(data), tok);
        if (ec) {
            co_return;
        }
    }
}

// Puts one delayed link in front of the target port. With 50 ms each way, a client that sends
// handshake and data together gets its first answer after 100 ms for the connection, 50 ms out and
// 50 ms back: 200 ms, or two round trips.
asio::awaitable<void> delayConn(tcp::socket s, std::uint16_t target, Clock::duration delay) {
    auto ex = co_await asio::this_coro::executor;
    s.set_option(tcp::no_delay(true));
    tcp::socket out(ex);
    // The connection to the far side costs one round trip as well.
    asio::steady_timer t(ex, 2 * delay);
    co_await t.async_wait(tok);
    auto [ec] = co_await out.async_connect({asio::ip::address_v4::loopback(), target}, tok);
    if (ec) {
        co_return;
    }
    out.set_option(tcp::no_delay(true));
    auto up = std::make_shared<DelayDir>(ex);
    auto down = std::make_shared<DelayDir>(ex);
    using namespace asio::experimental::awaitable_operators;
    // All four loops are awaited together because they hold references to s and out, which live in
    // this coroutine's frame. Each direction ends on its own, so a half-closed connection keeps
    // carrying the other way.
    co_await ((delayReader(s, up, delay) && delayWriter(out, up)) &&
              (delayReader(out, down, delay) && delayWriter(s, down)));
}

// ---- blocking clients ----

int connectTo(std::uint16_t port) {
    // A failed socket call needs no check of its own: connect then fails on the invalid descriptor
    // and the function returns -1 as well.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Gives every blocking recv a limit of 30 seconds. The helpers below treat the timeout like a
    // closed connection, so a stalled proxy shows up as a failure and does not hang the run.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Makes a single send call and counts a short write as failure, which suits the small requests
// sent here on blocking sockets. MSG_NOSIGNAL turns a connection closed by the peer into a false
// result where SIGPIPE would end the process.
bool sendAll(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Takes exactly n bytes and never asks for more, so later data stays in the socket for the next
// reader. On false, out may already hold part of the data.
bool recvN(int fd, std::size_t n, std::string* out = nullptr) {
    char buf[4096];
    while (n > 0) {
        auto k = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (k <= 0) {
            return false;
        }
        if (out != nullptr) {
            out->append(buf, static_cast<std::size_t>(k));
        }
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Reads one byte at a time so that nothing behind the blank line is taken. Those bytes belong to
// the tunnel, and the caller reads them from the socket itself. A header that has not ended within
// 4096 bytes is a failure.
bool recvHeader(int fd) {
    std::string got;
    char c;
    while (got.size() < 4096) {
        if (::recv(fd, &c, 1, 0) != 1) {
            return false;
        }
        got += c;
        if (got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) {
            return got.rfind("HTTP/1.1 200", 0) == 0;
        }
    }
    return false;
}

// Reads one keep-alive reply whose body has a Content-Length, in chunks (a byte-at-a-time
// reader would cost the load generator more CPU than the proxy it measures); keeps in buf
// what came after it. False on a status other than 200, a closed or broken connection.
bool recvReply(int fd, std::string& buf) {
    char chunk[4096];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t bodyLen = 0;
            auto cl = buf.find("Content-Length: ");
            // The length counts only when it stands inside the header; the same text in a body is
            // ignored. Without it the body is taken as empty.
            if (cl != std::string::npos && cl < end) {
                // The header name with its colon and space is 16 characters long, and stoul stops
                // at the first character that is not a digit.
                bodyLen = std::stoul(buf.substr(cl + 16, 12));
            }
            // For the origin's own reply the blank line starts at offset 34 and the body is 2
            // bytes, so the reply is complete at 34 + 4 + 2 = 40 bytes. With fewer, the loop reads
            // on.
            if (buf.size() >= end + 4 + bodyLen) {
                bool ok = buf.rfind("HTTP/1.1 200", 0) == 0;
                buf.erase(0, end + 4 + bodyLen);
                return ok;
            }
        } else if (buf.size() > 16384) {
            return false;
        }
        auto k = ::recv(fd, chunk, sizeof chunk, 0);
        if (k <= 0) {
            return false;
        }
        buf.append(chunk, static_cast<std::size_t>(k));
    }
}

// One way into a tunnel. The direct path is a SOCKS5 target too, aimed at the fixture's port, so
// all paths share the same client code.
struct Target {
    std::uint16_t port;      // where the client connects
    bool http;               // HTTP CONNECT (else SOCKS5)
    std::string user, pass;  // login
};

// Opens a tunnel to the origin; sendAhead goes with the handshake, without waiting.
int openTunnel(const Target& t, std::uint16_t originPort, const std::string& sendAhead = "") {
    int fd = connectTo(t.port);
    if (fd < 0) {
        return -1;
    }
    if (t.http) {
        std::string req = "CONNECT 127.0.0.1:" + std::to_string(originPort) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic " +
                          vkch::util::base64Encode(t.user + ":" + t.pass) + "\r\n\r\n";
        // Over HTTP, sendAhead leaves only after the 200 reply has been read; only the SOCKS5
        // branch puts it in the same message as the handshake.
        if (!sendAll(fd, req) || !recvHeader(fd) ||
            (!sendAhead.empty() && !sendAll(fd, sendAhead))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Joins greeting, login, request and sendAhead into one send. The lengths given to the string
    // constructors keep the embedded zero bytes. User and password lengths go into one byte each,
    // so neither may exceed 255. The port goes high byte first: 8080 becomes 0x1F 0x90.
    std::string m = std::string("\x05\x01\x02", 3) + '\x01' + static_cast<char>(t.user.size()) +
                    t.user + static_cast<char>(t.pass.size()) + t.pass +
                    std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                    static_cast<char>(originPort >> 8) + static_cast<char>(originPort & 0xFF) +
                    sendAhead;
    std::string reply;
    // The 14 bytes are three replies in a row: 2 for the method, 2 for the login and 10 for the
    // request with an IPv4 address. Index 3 is therefore the login status and index 5 the connect
    // result, zero meaning success. They are looked at only once all 14 bytes are there.
    if (!sendAll(fd, m) || !recvN(fd, 14, &reply) || reply[3] != 0 || reply[5] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string downloadRequest(std::uint64_t n) {
    std::string s = "D";
    s.append(reinterpret_cast<const char*>(&n), 8);
    return s;
}

// Bytes received until the origin closes.
std::uint64_t drain(int fd) {
    // Each thread keeps its own 1 MiB buffer, so parallel downloads need no lock and few system
    // calls.
    static thread_local std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        auto k = ::recv(fd, buf.data(), buf.size(), 0);
        // End of file, an error and the 30 second timeout all end the count, so the caller has to
        // compare the total with what it asked for.
        if (k <= 0) {
            return total;
        }
        total += static_cast<std::uint64_t>(k);
    }
}

struct Figures {
    double mibps = 0;
    Cpu cpuPerGiB;
    double upstreamCpuPerGiB = 0;  // the upstream fixture's own relay, for comparison
};

// Downloads bytes in all, split evenly over the tunnels with one thread each, and takes time and
// CPU readings around the whole run, tunnel setup included. A helper pid of 0 marks the direct
// path, whose helper CPU stays zero.
Figures bulk(const Target& t, std::uint16_t origin, std::uint64_t bytes, int tunnels, pid_t helper,
             const Loop& upstream) {
    Cpu cpu0 = helper > 0 ? cpuOf(helper) : Cpu{};
    double up0 = upstream.cpu();
    auto t0 = Clock::now();
    std::vector<std::thread> ths;
    std::atomic<std::uint64_t> got{0};
    for (int i = 0; i < tunnels; ++i) {
        ths.emplace_back([&] {
            int fd =
                openTunnel(t, origin, downloadRequest(bytes / static_cast<std::uint64_t>(tunnels)));
            if (fd >= 0) {
                got += drain(fd);
                ::close(fd);
            }
        });
    }
    // got is complete only after the joins, since each thread adds its total when its drain
    // returns. The closing time and CPU readings must come after them.
    for (auto& th : ths) {
        th.join();
    }
    double el = secs(Clock::now() - t0);
    Figures f;
    f.mibps = static_cast<double>(got.load()) / (1 << 20) / el;
    if (helper > 0) {
        double gib = static_cast<double>(got.load()) / (1 << 30);
        Cpu used = cpuOf(helper) - cpu0;
        f.cpuPerGiB = {used.user / gib, used.sys / gib};
    }
    f.upstreamCpuPerGiB = (upstream.cpu() - up0) / (static_cast<double>(got.load()) / (1 << 30));
    // Allows one percent for the division among tunnels, which drops the remainder: 1 GiB over 50
    // tunnels is 21,474,836 bytes each, 24 bytes less than asked for in total. A bigger gap means
    // that tunnels failed or broke off.
    if (got.load() < bytes - bytes / 100) {
        std::printf("  (short transfer: %llu of %llu bytes)\n",
                    static_cast<unsigned long long>(got.load()),
                    static_cast<unsigned long long>(bytes));
    }
    return f;
}

}  // namespace

// Sets up origin, upstream fixture and delaying relay, starts the helper in front of them, then
// runs the wanted sections in a fixed order. A missing helper or a refused upstream setting gives
// exit code 1; poor figures do not.
int main(int argc, char** argv) {
    // Line buffering makes each result appear as soon as it is printed, also when the output goes
    // to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double gib = 1;
    int newTunnels = 4000;
    int idle = 1000;
    int reps = 1;
    std::string only;  // comma-separated sections; empty runs them all
    std::string helperPath = vkch::testing::helperExe().string();
    // Options are read in pairs of name and value. A last name without a value is skipped, and so
    // is an unknown name together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--reps") {
            reps = std::max(1, std::stoi(argv[i + 1]));
        } else if (a == "--only") {
            // Commas on both sides let wanted look for a whole name: "bulk,idle" becomes
            // ",bulk,idle,", in which ",idle," is found but ",id," is not.
            only = std::string(",").append(argv[i + 1]).append(",");
        } else if (a == "--gib") {
            gib = std::stod(argv[i + 1]);
        } else if (a == "--tunnels") {
            newTunnels = std::stoi(argv[i + 1]);
        } else if (a == "--idle") {
            idle = std::stoi(argv[i + 1]);
        } else if (a == "--helper") {
            helperPath = argv[i + 1];
        }
    }
    auto wanted = [&only](const char* section) {
        return only.empty() ||
               only.find(std::string(",").append(section).append(",")) != std::string::npos;
    };
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;  // the helper inherits it: 1,000 tunnels need ~2,000 sockets
    ::setrlimit(RLIMIT_NOFILE, &rl);

    Loop originLoop, upstreamLoop;
    auto originAcc = listen0(originLoop.ioc);
    auto originPort = originAcc.local_endpoint().port();
    asio::co_spawn(originLoop.ioc, acceptLoop(std::move(originAcc), originConn, nullptr),
                   logEscaped);
    std::atomic<int> upstreamAccepts{0};
    auto upAcc = listen0(upstreamLoop.ioc);
    auto upPort = upAcc.local_endpoint().port();
    asio::co_spawn(upstreamLoop.ioc, acceptLoop(std::move(upAcc), socksConn, &upstreamAccepts),
                   logEscaped);
    auto delayAcc = listen0(upstreamLoop.ioc);
    auto delayPort = delayAcc.local_endpoint().port();
    // A plain function that returns delayConn's coroutine. The port is copied into that
    // coroutine's frame, so nothing depends on the lambda's capture after the call.
    auto delayed = [upPort](tcp::socket s) { return delayConn(std::move(s), upPort, 50ms); };
    asio::co_spawn(upstreamLoop.ioc, acceptLoop(std::move(delayAcc), delayed, nullptr), logEscaped);
    originLoop.start();
    upstreamLoop.start();

    HelperRun helper(helperPath);
    if (!helper.started()) {
        std::fprintf(stderr, "helper did not start\n");
        return 1;
    }
    const std::string key = helper.key;
    auto proxyPort = helper.proxyPort;
    auto setUp = [&](std::uint16_t port) {
        return helper.setUpstream("socks5", port, "bob", "pw");
    };
    if (!setUp(upPort)) {
        std::fprintf(stderr, "setting the upstream failed\n");
        return 1;
    }
    pid_t hp = helper.pid();
    Target direct{upPort, false, "bob", "pw"};
    Target viaHttp{proxyPort, true, "vkconnect", key};
    Target viaSocks{proxyPort, false, "vkconnect", key};
    // Fractions work: --gib 0.5 gives 536,870,912 bytes.
    auto bytes = static_cast<std::uint64_t>(gib * (1ull << 30));

    // The factor compares with the direct run of the same round, so 0.50x means half the speed of
    // going straight to the fixture.
    auto printBulk = [](const char* name, const Figures& f, const Figures& base) {
        std::printf("  %-20s %8.0f  (%.2fx)  cpu %.3f s/GiB (user %.3f, sys %.3f)\n", name, f.mibps,
                    f.mibps / base.mibps, f.cpuPerGiB.total(), f.cpuPerGiB.user, f.cpuPerGiB.sys);
    };
    if (wanted("bulk")) {
        // Runs alternate between the paths, so a busy moment on the machine does not land
        // on one path only.
        std::printf("single tunnel, %.2f GiB download (MiB/s; helper CPU s/GiB)\n", gib);
        for (int r = 0; r < reps; ++r) {
            auto d = bulk(direct, originPort, bytes, 1, 0, upstreamLoop);
            auto h = bulk(viaHttp, originPort, bytes, 1, hp, upstreamLoop);
            auto s = bulk(viaSocks, originPort, bytes, 1, hp, upstreamLoop);
            std::printf(
                "  direct to upstream   %8.0f            (upstream fixture's relay: cpu %.3f "
                "s/GiB)\n",
                d.mibps, d.upstreamCpuPerGiB);
            printBulk("HTTP CONNECT", h, d);
            printBulk("SOCKS5", s, d);
        }

        std::printf("50 tunnels, %.2f GiB in all (MiB/s)\n", gib);
        for (int r = 0; r < reps; ++r) {
            auto d50 = bulk(direct, originPort, bytes, 50, 0, upstreamLoop);
            auto h50 = bulk(viaHttp, originPort, bytes, 50, hp, upstreamLoop);
            std::printf("  direct to upstream   %8.0f\n", d50.mibps);
            printBulk("HTTP CONNECT", h50, d50);
        }
    }

    // New tunnels, concurrency 32, one small exchange each.
    if (wanted("tunnels")) {
        for (auto [name, tgt] :
             {std::pair{"direct to upstream", direct}, std::pair{"HTTP CONNECT", viaHttp},
              std::pair{"SOCKS5", viaSocks}}) {
            // One slot per tunnel, filled by the thread that drew its number. No two threads write
            // the same element, so only the counter has to be atomic.
            std::vector<double> lat(static_cast<std::size_t>(newTunnels));
            std::atomic<int> next{0}, fails{0};
            Cpu cpu0 = cpuOf(hp);
            double up0 = upstreamLoop.cpu();
            auto t0 = Clock::now();
            std::vector<std::thread> ths;
            for (int w = 0; w < 32; ++w) {
                // tgt is a structured binding, so it is copied into the lambda by name and not
                // captured through the default reference.
                ths.emplace_back([&, tgt = tgt] {
                    // Workers draw the next number until all are used up, so a slow tunnel holds
                    // back one worker and not a fixed share of the work.
                    for (int i; (i = next++) < newTunnels;) {
                        auto a = Clock::now();
                        int fd = openTunnel(tgt, originPort, "P");
                        // Waiting for the pong shows that the tunnel carries data both ways, not
                        // just that the handshake was answered.
                        bool ok = fd >= 0 && recvN(fd, 4);
                        if (fd >= 0) {
                            ::close(fd);
                        }
                        if (!ok) {
                            ++fails;
                        }
                        // Failed tunnels are timed as well, so their waits count in the
                        // percentiles. With 4000 tunnels, p50 is element 2000 and p99 element 3960
                        // of the sorted list.
                        lat[static_cast<std::size_t>(i)] = secs(Clock::now() - a) * 1e3;
                    }
                });
            }
            for (auto& th : ths) {
                th.join();
            }
            double el = secs(Clock::now() - t0);
            Cpu cpu = cpuOf(hp) - cpu0;
            double upCpu = upstreamLoop.cpu() - up0;
            std::sort(lat.begin(), lat.end());
            // The name is turned into a string because comparing two character pointers would
            // compare addresses. The direct path does not pass through the helper, so its helper
            // figures are printed as zero.
            bool isDirect = std::string(name) == "direct to upstream";
            std::printf(
                "new tunnels, concurrency 32, %s: %.0f/s  p50 %.2f ms  p99 %.2f ms  helper cpu "
                "%.0f us/tunnel"
                " (user %.0f, sys %.0f)  upstream fixture cpu %.0f us/tunnel  failures %d\n",
                name, newTunnels / el, lat[lat.size() / 2], lat[lat.size() * 99 / 100],
                isDirect ? 0.0 : cpu.total() / newTunnels * 1e6,
                isDirect ? 0.0 : cpu.user / newTunnels * 1e6,
                isDirect ? 0.0 : cpu.sys / newTunnels * 1e6, upCpu / newTunnels * 1e6,
                fails.load());
        }
    }

    // Keep-alive absolute-URI forwarding: each client on a connection of its own sends one
    // request at a time; 32 clients as the benchmark harness's fwd-http. The helper's CPU per
    // request from its user and system time.
    if (wanted("forward")) {
        const std::string req = "GET http://127.0.0.1:" + std::to_string(originPort) +
                                "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic " +
                                vkch::util::base64Encode("vkconnect:" + key) + "\r\n\r\n";
        for (int r = 0; r < reps; ++r) {
            // One client sends 5,000 requests in all, 32 clients send 32 x 625 = 20,000.
            for (auto [clients, perClient] : {std::pair{1, 5000}, std::pair{32, 625}}) {
                std::atomic<int> ok{0}, failed{0};
                int before = upstreamAccepts.load();
                Cpu cpu0 = cpuOf(hp);
                auto t0 = Clock::now();
                std::vector<std::thread> ths;
                for (int c = 0; c < clients; ++c) {
                    ths.emplace_back([&, perClient = perClient] {
                        int fd = connectTo(proxyPort);
                        std::string buf;
                        int done = 0;
                        // A client stops at its first failure and everything it had left counts as
                        // failed: with 600 of 625 done, 25 are added. ok and failed therefore
                        // always add up to the planned number.
                        while (fd >= 0 && done < perClient && sendAll(fd, req) &&
                               recvReply(fd, buf)) {
                            ++done;
                        }
                        if (fd >= 0) {
                            ::close(fd);
                        }
                        ok += done;
                        failed += perClient - done;
                    });
                }
                for (auto& th : ths) {
                    th.join();
                }
                double el = secs(Clock::now() - t0);
                Cpu cpu = cpuOf(hp) - cpu0;
                // Keeps the per-request division defined when no request succeeded.
                const double n = std::max(1, ok.load());
                std::printf(
                    "keep-alive forwarding, %d client%s: %.0f requests/s (%d requests, %d "
                    "failed), helper cpu %.1f us/request (user %.1f, sys %.1f), upstream "
                    "connections opened: %d\n",
                    clients, clients == 1 ? "" : "s", ok.load() / el, ok.load(), failed.load(),
                    cpu.total() / n * 1e6, cpu.user / n * 1e6, cpu.sys / n * 1e6,
                    upstreamAccepts.load() - before);
            }
        }
    }

    // RSS per idle tunnel through the plain TCP upstream.
    if (wanted("idle")) {
        std::vector<int> fds;
        // The baseline is taken after these tunnels are closed, so memory the helper keeps from
        // first use is not charged to the idle ones.
        for (int i = 0; i < 100; ++i) {  // warm-up: pools and allocator arenas
            int fd = openTunnel(viaHttp, originPort, "P");
            if (fd >= 0 && recvN(fd, 4)) {
                fds.push_back(fd);
            }
        }
        for (int fd : fds) {
            ::close(fd);
        }
        fds.clear();
        std::this_thread::sleep_for(500ms);  // let the helper finish closing (figure only)
        long r0 = rssKiB(hp);
        for (int i = 0; i < idle; ++i) {
            int fd = openTunnel(viaHttp, originPort, "P");
            // Each tunnel has carried one exchange before it counts as idle. It then stays open,
            // because the origin waits for another byte.
            if (fd >= 0 && recvN(fd, 4)) {
                fds.push_back(fd);
            }
        }
        std::this_thread::sleep_for(500ms);
        long r1 = rssKiB(hp);
        // Divides by the tunnels that really opened, not by the number asked for. Growth of 20,000
        // KiB over 1,000 tunnels prints 20.00.
        std::printf("idle tunnels: %zu open, helper RSS %ld -> %ld KiB, %.2f KiB per tunnel\n",
                    fds.size(), r0, r1,
                    static_cast<double>(r1 - r0) /
                        static_cast<double>(std::max<std::size_t>(1, fds.size())));
        for (int fd : fds) {
            ::close(fd);
        }
    }

    // Time to first byte with the upstream 50 ms away (one way) behind the delaying relay.
    if (wanted("ttfb")) {
        // Switches the helper to the delayed port and nothing switches it back, so a section that
        // needs the fast upstream has to run before this one.
        if (!setUp(delayPort)) {
            std::fprintf(stderr, "setting the delayed upstream failed\n");
            return 1;
        }
        std::vector<double> ttfb;
        for (int i = 0; i < 10; ++i) {
            auto a = Clock::now();
            int fd = openTunnel(viaHttp, originPort, "P");
            bool ok = fd >= 0 && recvN(fd, 4);
            if (fd >= 0) {
                ::close(fd);
            }
            // Only successful tries enter the list, so a failure cannot pull the median in either
            // direction.
            if (ok) {
                ttfb.push_back(secs(Clock::now() - a) * 1e3);
            }
        }
        std::sort(ttfb.begin(), ttfb.end());
        if (!ttfb.empty()) {
            // With all ten tries this is the sixth smallest, the upper of the two middle values.
            double med = ttfb[ttfb.size() / 2];
            std::printf(
                "time to first byte, upstream 100 ms round trip: median %.0f ms = %.2f round "
                "trips\n",
                med, med / 100.0);
        }
    }
    // The helper is told to stop and waited for while the fixture loops still exist, since they
    // are declared before it.
    helper.proc->signal(SIGTERM);
    helper.proc->wait();
    return 0;
}
