#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

// Which local account holds a socket on this machine. Everything the program listens on is
// loopback, which every account can reach, so a server that must serve only this user asks
// who holds the other end. One .cpp per system: Linux asks the kernel's socket diagnostics
// (the socket tables under /proc/net while that is refused), Windows the owning process's
// user, and elsewhere (macOS) no owner is ever found.
namespace vkch::trust {

/// Whose a socket is, seen from this process.
enum class Owner : unsigned char {
    Us,       ///< the user this process runs as
    Other,    ///< another account (a system account included)
    Unknown,  ///< no owner found: no such socket, the lookup failed, or the system does not tell
};

/// "us", "other" or "unknown", for log lines and test messages.
const char* ownerText(Owner o);

/// What a lookup found. Callers on a system where owners are known (socketOwnersKnown())
/// treat Unknown as "not ours"; elsewhere Unknown is all there is and they keep their other
/// checks.
struct SocketOwner {
    Owner who = Owner::Unknown;
    /// The account as the system names it when it was found ("uid 1001", a SID string on
    /// Windows), for a log line; empty when unknown.
    std::string account;

    /// Held by the user this process runs as.
    bool ours() const { return who == Owner::Us; }
};

/// Whether this system can tell who holds a socket (Linux, Windows). Where it cannot (macOS,
/// where every lookup answers Unknown; Wine, which names the owner of few sockets), an
/// Unknown answer is no reason to refuse.
bool socketOwnersKnown();

/// The owner rule of a server or client that deals only with this user. Where the system
/// tells (socketOwnersKnown()) only a socket found to be ours passes: an owner not found is
/// refused too. Elsewhere every lookup answers Unknown, so only a socket found to be another
/// account's is refused and the caller's other checks are all that remain.
bool passesOwnerCheck(const SocketOwner& o);

/// Owner of the TCP socket whose own address is local and whose peer is remote, exactly that
/// pair (IPv4, IPv6, or IPv4-mapped IPv6, which counts as IPv4). A connection that is gone or
/// only waits out TIME-WAIT has no owner (Unknown).
SocketOwner tcpSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                           const boost::asio::ip::tcp::endpoint& remote);

/// Owner of the far end of a connection whose ends, seen from this side, are local and
/// remote: on an accepted connection the client's socket; on one this process opened the
/// server's accepted socket, or while the server has not yet accepted it the listener that
/// will (the account is the same).
SocketOwner tcpPeerOwner(const boost::asio::ip::tcp::endpoint& local,
                         const boost::asio::ip::tcp::endpoint& remote);

/// The same for a connected socket; Unknown when its ends cannot be read (closed).
SocketOwner tcpPeerOwner(const boost::asio::ip::tcp::socket& s);

/// Owner of the TCP listener that takes connections to local: one bound to that address, to
/// the unspecified address of its family, or (for an IPv4 address) a dual-stack socket on
/// [::]. Unknown when nothing listens there. Where the system does not say whether an IPv6
/// listener on [::] is IPv6-only (Windows, and Linux without socket diagnostics), such a
/// listener counts as taking IPv4 too, and any one of another account makes the answer
/// Other.
SocketOwner tcpListenerOwner(const boost::asio::ip::tcp::endpoint& local);

/// Owner of the UDP socket that sent a datagram from sender to receiver (the address the
/// datagram reached: the receiving socket's own, or when that is bound to the unspecified
/// address the loopback address of the sender's family). The sending socket may be bound to
/// the sender's address or to the unspecified one, connected to receiver or not.
SocketOwner udpSenderOwner(const boost::asio::ip::udp::endpoint& sender,
                           const boost::asio::ip::udp::endpoint& receiver);

/// tcpPeerOwner for a connected socket, without holding up the calling thread: where the
/// system answers at once (Linux's socket diagnostics: one message each way) the answer
/// comes at once; where whole tables must be read (Windows; Linux with the diagnostics
/// refused), a worker thread reads them once for every lookup asked for meanwhile, and
/// rests between readings, so that a flood of connections costs neither the asking thread
/// nor more than half a core. Where the tables cannot name such a socket's owner (Wine),
/// Unknown at once.
boost::asio::awaitable<SocketOwner> tcpPeerOwnerAsync(const boost::asio::ip::tcp::socket& s);

/// udpSenderOwner the same way.
boost::asio::awaitable<SocketOwner> udpSenderOwnerAsync(boost::asio::ip::udp::endpoint sender,
                                                        boost::asio::ip::udp::endpoint receiver);

/// Test seam: with on, lookups read the system's socket tables (/proc/net on Linux) as they
/// do when the kernel's socket diagnostics are refused. Does nothing on other systems.
void readSocketTablesForTest(bool on);

}  // namespace vkch::trust
