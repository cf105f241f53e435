#pragma once

// Internal to the peer-owner lookup: rows of a system socket table (/proc/net on Linux,
// the extended TCP/UDP tables on Windows) and which of them a query means. Portable, so
// both systems match rows the same way.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "trust/peer_owner.hpp"

namespace vkch::trust::socket_table {

enum class RowState : unsigned char {
    Listening,
    Open,  ///< a connected or half-open TCP socket, or any UDP socket
    Gone,  ///< TIME-WAIT and the like: no process holds it any more
};

struct Row {
    boost::asio::ip::address local;
    std::uint16_t localPort = 0;
    boost::asio::ip::address remote;
    std::uint16_t remotePort = 0;
    RowState state = RowState::Open;
    /// The system's handle on the owner: a uid, or a process ID.
    std::uint64_t owner = 0;
};

/// A TCP row for the socket whose own end is local and whose peer is remote.
bool connectionMatches(const Row& r, const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote);

/// A listening TCP row that takes connections to local. The tables do not say whether an
/// IPv6 socket on [::] is IPv6-only, so one is taken to accept IPv4 as well.
bool listenerMatches(const Row& r, const boost::asio::ip::tcp::endpoint& local);

/// A UDP row that may have sent a datagram from sender to receiver (see udpSenderOwner).
bool udpSenderMatches(const Row& r, const boost::asio::ip::udp::endpoint& sender,
                      const boost::asio::ip::udp::endpoint& receiver);

/// The receiving address to match a sending socket against: receiver itself, IPv4-mapped
/// addresses as IPv4, and an unspecified address replaced by the loopback address of the
/// sender's family.
boost::asio::ip::udp::endpoint effectiveReceiver(const boost::asio::ip::udp::endpoint& sender,
                                                 const boost::asio::ip::udp::endpoint& receiver);

/// Of two answers for sockets that all match one query, the one to believe: another account
/// wins over an unknown owner, which wins over this user, so that one doubtful row is
/// enough to refuse.
SocketOwner worse(SocketOwner a, SocketOwner b);

enum class Proto : unsigned char { tcp, udp };

/// One lookup, in the terms of peer_owner.hpp: the TCP socket whose own end is local and whose
/// peer is remote; the TCP listener that takes connections to local; or the UDP socket that
/// sent from sender to receiver. Addresses as given (IPv4-mapped ones are matched as IPv4).
struct Query {
    enum class Kind : unsigned char { socket, listener, udpSender };
    Kind kind = Kind::socket;
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    boost::asio::ip::udp::endpoint sender;
    boost::asio::ip::udp::endpoint receiver;

    Proto proto() const { return kind == Kind::udpSender ? Proto::udp : Proto::tcp; }
};

/// The answer from rows of q's table: the worse of the owners of the rows that match.
SocketOwner answerFromRows(const Query& q, const std::vector<Row>& rows);

// Each system's own part (peer_owner_<system>.cpp).

/// The answer where the system gives one without reading a whole table (the kernel's socket
/// diagnostics, or a system that never names owners); nothing when the tables must be read.
std::optional<SocketOwner> quickAnswer(const Query& q);
/// Whether the tables can tell anything about q at all (under Wine they name no owner of a
/// listener or an accepted socket, and reading them takes seconds).
bool tablesTell(const Query& q);
/// The rows of the system's table for p; false when it cannot be read.
bool readRows(Proto p, std::vector<Row>& rows);
/// The account that holds a row's socket (none for a socket no process holds).
SocketOwner rowOwner(const Row& r);

}  // namespace vkch::trust::socket_table
