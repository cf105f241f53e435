/*
 * Builds the owner checks on the platform's socket lookups, arranging the addresses first and
 * reducing the answer to what each caller needs.
 */
#include "util/peer_owner.hpp"

#include "util/sys.hpp"

namespace vkch::util {
namespace ip = boost::asio::ip;

const char* ownerText(Owner o) {
    switch (o) {
        case Owner::Us:
            return "us";
        case Owner::Other:
            return "other";
        case Owner::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Where owners can be looked up, ours() must hold; elsewhere Unknown passes and just a definite
// Other is refused.
bool passesOwnerCheck(const SocketOwner& o) {
    return socketOwnersKnown() ? o.ours() : o.who != Owner::Other;
}

SocketOwner tcpPeerOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    // The far end's own address is our peer, and its peer is us.
    return tcpSocketOwner(remote, local);
}

SocketOwner tcpPeerOwner(const ip::tcp::socket& s) {
    boost::system::error_code ec;
    const auto local = s.local_endpoint(ec);
    if (ec) {
        return {};
    }
    const auto remote = s.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    return tcpPeerOwner(local, remote);
}

std::optional<bool> loopbackListenerIsOurs(std::uint16_t port) {
    const auto o = tcpListenerOwner({ip::address_v4::loopback(), port});
    // An empty result means the lookup gave no answer, which a caller must not read as someone
    // else's listener.
    if (o.who == Owner::Unknown) {
        return std::nullopt;
    }
    return o.ours();
}

}  // namespace vkch::util
