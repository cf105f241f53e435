/*
 * Gives tests IPv4 peers with bounded waits: TCP connections, a listener, a UDP socket with an
 * echo thread, and builders for raw SOCKS5 bytes. The timed TCP reads turn their timeout into one
 * steady-clock deadline and go through readSome, which polls and then appends what came.
 * recvExact, recvUntil and recvAll gather in pending, so bytes read past what one call returns
 * wait for the next.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vkch::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting for ever.
int remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// -1 on error or end, 0 on time-out, else bytes read into out.
ssize_t readSome(int fd, std::string& out, Clock::time_point end) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(end));
    if (r <= 0) {
        return 0;
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv gives 0 at end of stream; it becomes -1 here so that 0 can mean nothing came in time.
    if (n <= 0) {
        return -1;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return n;
}

}  // namespace

Sock& Sock::operator=(Sock&& o) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &o) {
        close();
        fd = o.fd;
        // The source gives up the descriptor, or both objects would close it.
        o.fd = -1;
        pending = std::move(o.pending);
    }
    return *this;
}

Sock::~Sock() { close(); }

void Sock::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Sock Sock::connectTo(std::uint16_t port, const char* host) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return Sock();
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Sock(s);
}

bool Sock::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take part of the data: if 4 of 10 bytes go, the next round sends the
        // other 6. MSG_NOSIGNAL makes writing to a closed peer an error return, where SIGPIPE
        // would end the process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns fewer than n bytes when the deadline or the end comes first. Surplus is kept: with n = 2
// and 12 bytes arrived, 10 stay in pending.
std::string Sock::recvExact(std::size_t n, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (pending.size() < n && Clock::now() < end) {
        if (readSome(fd, pending, end) < 0) {
            break;
        }
    }
    auto k = std::min(n, pending.size());
    std::string out = pending.substr(0, k);
    pending.erase(0, k);
    return out;
}

std::string Sock::recvUntil(const std::string& marker, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        // Searching the whole buffer each round finds a marker split over two reads. With marker
        // ";" the bytes "ab;cd" give "ab;" and leave "cd".
        if (auto at = pending.find(marker); at != std::string::npos) {
            std::string out = pending.substr(0, at + marker.size());
            pending.erase(0, at + marker.size());
            return out;
        }
        // On time-out or end the caller gets what has gathered, recognisable by the missing
        // marker.
        if (Clock::now() >= end || readSome(fd, pending, end) < 0) {
            std::string out = std::move(pending);
            pending.clear();
            return out;
        }
    }
}

std::string Sock::recvAll(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (readSome(fd, pending, end) < 0) {
            break;
        }
    }
    std::string out = std::move(pending);
    pending.clear();
    return out;
}

bool Sock::closedByPeer(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    // A separate buffer, so pending keeps what earlier calls left there.
    std::string sink;
    while (Clock::now() < end) {
        if (readSome(fd, sink, end) < 0) {
            return true;
        }
        sink.clear();
    }
    return false;
}

bool Sock::silentFor(std::chrono::milliseconds wait) {
    if (!pending.empty()) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    // An end of stream also makes the socket readable, so a closed peer does not count as silent.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

void Sock::shutdownWrite() { ::shutdown(fd, SHUT_WR); }

Listener::Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1024);
    // The bind asked for port 0, so the system's choice has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    portNo = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd); }

bool Listener::pendingWithin(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

Sock Listener::accept(std::chrono::milliseconds timeout) {
    // The descriptor blocks, so without this poll accept4 could wait past the timeout.
    if (!pendingWithin(timeout)) {
        return Sock();
    }
    int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return Sock(s);
}

UdpSocket::UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() { ::close(fd); }

void UdpSocket::sendTo(std::uint16_t to, const std::string& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::pair<std::string, std::uint16_t>> UdpSocket::recv(
    std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return std::nullopt;
    }
    // Larger than any IPv4 UDP payload, so no datagram is cut. An empty datagram gives an empty
    // string, not nullopt.
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(buf, ntohs(from.sin_port));
}

UdpEcho::UdpEcho()
    : th([this] {
          // The 100 ms wait bounds how long a set stop goes unnoticed. The thread is declared
          // last, so sock and stop exist before it runs.
          while (!stop) {
              if (auto d = sock.recv(std::chrono::milliseconds(100))) {
                  sock.sendTo(d->second, "echo:" + d->first);
              }
          }
      }) {}

UdpEcho::~UdpEcho() {
    stop = true;
    // The thread still uses sock, so it must end before the members are destroyed.
    th.join();
}

// The key's length must fit in one byte. The last piece states its size because a plain literal
// would end at its first zero byte.
std::string socksUdpAssociate(const std::string& localKey) {
    return std::string("\x05\x01\x02\x01\x09", 5) + "vkconnect" +
           static_cast<char>(localKey.size()) + localKey +
           std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
}

std::uint16_t socksReplyPort(const std::string& reply) {
    const auto n = reply.size();
    // High byte first: 0x1F 0x90 gives 7936 + 144 = 8080. The unsigned casts keep a byte such as
    // 0x90 from turning negative and spoiling the upper bits.
    return n < 2 ? 0
                 : static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[n - 2]) << 8) |
                                              static_cast<std::uint8_t>(reply[n - 1]));
}

std::string socksUdpHeader(std::uint16_t port) {
    return std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xFF);
}

}  // namespace vkch::testing
