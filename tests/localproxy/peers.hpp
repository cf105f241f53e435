#pragma once

// Small blocking loopback peers for driving the proxy byte by byte: a listener whose
// accepted connections the test talks to directly, and a socket with timed reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "bytes.hpp"

namespace vkch::testing {

using namespace std::chrono_literals;

/// One TCP connection, blocking, with bounded reads.
class Sock {
public:
    Sock() = default;
    explicit Sock(int handle) : fd(handle) {}
    Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Sock& operator=(Sock&& o) noexcept;
    ~Sock();

    static Sock connectTo(std::uint16_t port, const char* host = "127.0.0.1");

    bool ok() const { return fd >= 0; }
    bool send(const std::string& bytes);
    std::string recvExact(std::size_t n, std::chrono::milliseconds timeout = 10s);
    std::string recvUntil(const std::string& marker, std::chrono::milliseconds timeout = 10s);
    std::string recvAll(std::chrono::milliseconds timeout = 10s);
    /// True when the peer closed (end of stream or reset) within the timeout; data that
    /// arrives first is skipped.
    bool closedByPeer(std::chrono::milliseconds timeout = 10s);
    /// True when nothing at all (no data, no end) arrives within the wait, and nothing
    /// already received is left unread.
    bool silentFor(std::chrono::milliseconds wait);
    void shutdownWrite();
    void close();
    int handle() const { return fd; }

    /// Bytes received but not yet handed out by recvUntil.
    std::string pending;

private:
    int fd = -1;
};

/// A loopback listener on a port the system picks.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return portNo; }
    /// The next connection, or an empty Sock on time-out.
    Sock accept(std::chrono::milliseconds timeout = 10s);
    /// True when a connection waits to be accepted within the wait.
    bool pendingWithin(std::chrono::milliseconds wait);

private:
    int fd = -1;
    std::uint16_t portNo = 0;
};

/// What a SOCKS5 client logged in to the helper with localKey sends at once for a UDP
/// association: greeting, login and UDP ASSOCIATE naming no address or port.
std::string socksUdpAssociate(const std::string& localKey);
/// The port of a SOCKS5 reply that carries an IPv4 address (its last two bytes).
std::uint16_t socksReplyPort(const std::string& reply);
/// The SOCKS5 UDP header of a datagram for 127.0.0.1:port.
std::string socksUdpHeader(std::uint16_t port);

/// A UDP socket on 127.0.0.1, on a port the system picks, with bounded waits.
class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void sendTo(std::uint16_t to, const std::string& d) const;
    /// The next datagram and its sender's port, or nothing within the wait.
    std::optional<std::pair<std::string, std::uint16_t>> recv(std::chrono::milliseconds wait) const;

    int fd = -1;
    std::uint16_t port = 0;
};

/// Answers every datagram with "echo:" and the datagram, until the scope ends.
struct UdpEcho {
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    UdpSocket sock;
    std::atomic<bool> stop{false};
    std::thread th;
};

}  // namespace vkch::testing
