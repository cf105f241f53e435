#include "trust/socket_table.hpp"

#include <utility>

#include "net/ip.hpp"

namespace vkch::trust::socket_table {
using net::unmapped;
namespace ip = boost::asio::ip;

namespace {

// Whether a socket bound to bound (with port already compared) receives what is sent to to.
bool bindCovers(const ip::address& bound, const ip::address& to) {
    const auto b = unmapped(bound);
    const auto t = unmapped(to);
    if (b == t) {
        return true;
    }
    if (!b.is_unspecified()) {
        return false;
    }
    // 0.0.0.0 takes IPv4 only; [::] takes IPv6 and, unless IPv6-only, IPv4 too.
    return b.is_v6() || t.is_v4();
}

// A higher rank wins in worse: rows owned by Us, Unknown and Other (0, 1, 2) together answer
// Other.
int rank(Owner o) {
    switch (o) {
        case Owner::Us:
            return 0;
        case Owner::Unknown:
            return 1;
        case Owner::Other:
            return 2;
    }
    return 1;
}

}  // namespace

bool connectionMatches(const Row& r, const ip::tcp::endpoint& local,
                       const ip::tcp::endpoint& remote) {
    // Gone rows may match here; answerFromRows then counts them as an unknown owner.
    return r.state != RowState::Listening && r.localPort == local.port() &&
           r.remotePort == remote.port() && unmapped(r.local) == unmapped(local.address()) &&
           unmapped(r.remote) == unmapped(remote.address());
}

bool listenerMatches(const Row& r, const ip::tcp::endpoint& local) {
    return r.state == RowState::Listening && r.localPort == local.port() &&
           bindCovers(r.local, local.address());
}

ip::udp::endpoint effectiveReceiver(const ip::udp::endpoint& sender,
                                    const ip::udp::endpoint& receiver) {
    const auto to = unmapped(receiver.address());
    if (!to.is_unspecified()) {
        return {to, receiver.port()};
    }
    if (unmapped(sender.address()).is_v4()) {
        return {ip::address_v4::loopback(), receiver.port()};
    }
    return {ip::address_v6::loopback(), receiver.port()};
}

bool udpSenderMatches(const Row& r, const ip::udp::endpoint& sender,
                      const ip::udp::endpoint& receiver) {
    if (r.state == RowState::Gone || r.localPort != sender.port() ||
        !bindCovers(r.local, sender.address())) {
        return false;
    }
    // A connected socket sends only to its peer.
    if (r.remotePort == 0 && unmapped(r.remote).is_unspecified()) {
        return true;
    }
    // answerFromRows passes a receiver that is already resolved; resolving it again changes
    // nothing, because loopback is not unspecified.
    const auto to = effectiveReceiver(sender, receiver);
    return r.remotePort == to.port() && unmapped(r.remote) == to.address();
}

SocketOwner worse(SocketOwner a, SocketOwner b) {
    // On a tie a stays, so the earliest of equally ranked rows supplies the account.
    return rank(b.who) > rank(a.who) ? std::move(b) : std::move(a);
}

SocketOwner answerFromRows(const Query& q, const std::vector<Row>& rows) {
    std::optional<SocketOwner> found;
    const ip::udp::endpoint to = q.kind == Query::Kind::udpSender
                                     ? effectiveReceiver(q.sender, q.receiver)
                                     : ip::udp::endpoint();
    for (const Row& r : rows) {
        bool match = false;
        switch (q.kind) {
            case Query::Kind::socket:
                match = connectionMatches(r, q.local, q.remote);
                break;
            case Query::Kind::listener:
                match = listenerMatches(r, q.local);
                break;
            case Query::Kind::udpSender:
                match = udpSenderMatches(r, q.sender, to);
                break;
        }
        if (!match) {
            continue;
        }
        // A Gone row has no process to ask about, yet it still counts: its unknown owner outranks
        // Us.
        auto o = r.state == RowState::Gone ? SocketOwner{} : rowOwner(r);
        found = found ? worse(std::move(*found), std::move(o)) : std::move(o);
    }
    return found.value_or(SocketOwner{});
}

}  // namespace vkch::trust::socket_table
