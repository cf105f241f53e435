#include "localproxy/udp.hpp"

#include <array>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "localproxy/socks_server.hpp"
#include "net/ip.hpp"
#include "net/socks_wire.hpp"
#include "trust/peer_owner.hpp"
#include "util/task.hpp"

namespace vkch::localproxy {
namespace {

using udp = asio::ip::udp;
using util::made;
namespace socks = net::socks;

constexpr std::size_t datagramMax = 65535;

// Everything the relay tasks share; they hold it alive until they end.
struct Association {
    Association(const asio::any_io_executor& ex, udp::endpoint relayEp, asio::ip::address peer,
                std::uint16_t port)
        : clientSock(ex),
          upSock(ex),
          relay(std::move(relayEp)),
          clientIP(std::move(peer)),
          clientPort(port),
          wake(ex) {}

    udp::socket clientSock;
    udp::socket upSock;
    udp::endpoint relay;
    // Datagrams count only from the address the control connection came from, and from the
    // port its request named, if it named one: another local process must neither use the
    // user's upstream without the key nor lock the real client out.
    asio::ip::address clientIP;
    std::uint16_t clientPort = 0;
    // Bound by the first datagram that passes those checks and comes from a socket of the
    // user's own, then fixed: every account can send from the loopback address, and with no
    // port named the first to send would take the association. Both relay tasks run on the
    // one network thread, so the other task sees it either unset or whole.
    std::optional<udp::endpoint> client;
    // The client socket's own address, where the owner of a sender is looked up.
    udp::endpoint own;
    asio::steady_timer wake;
    bool ended = false;

    void end() {
        ended = true;
        wake.cancel();
    }
};

asio::awaitable<void> clientToUpstream(std::shared_ptr<Association> a,
                                       std::shared_ptr<Traffic> traffic) {
    auto tok = util::useTuple;
    std::vector<char> buf(datagramMax);
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await a->clientSock.async_receive_from(asio::buffer(buf), sender, tok);
        if (ec) {
            co_return;
        }
        const auto from = net::unmapped(sender.address());
        if (!net::isLoopbackIP(from) || from != a->clientIP) {
            continue;
        }
        if (!a->client) {
            if (a->clientPort != 0 && sender.port() != a->clientPort) {
                continue;
            }
            auto owner = co_await trust::udpSenderOwnerAsync(sender, a->own);
            if (!trust::passesOwnerCheck(owner)) {
                continue;
            }
            a->client = sender;  // binds even when this datagram is then dropped
        } else if (*a->client != sender) {
            continue;
        }
        // Fragments are never relayed: FRAG must be zero.
        if (socks::udpFragment(std::string_view(buf.data(), n)) != std::uint8_t{0}) {
            continue;
        }
        auto [sec, sent] =
            co_await a->upSock.async_send_to(asio::buffer(buf.data(), n), a->relay, tok);
        if (!sec) {
            traffic->BytesUp.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
        }
    }
}

asio::awaitable<void> upstreamToClient(std::shared_ptr<Association> a,
                                       std::shared_ptr<Traffic> traffic) {
    auto tok = util::useTuple;
    std::vector<char> buf(datagramMax);
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await a->upSock.async_receive_from(asio::buffer(buf), sender, tok);
        if (ec) {
            co_return;
        }
        // The relay may answer from another port, never from another address.
        if (sender.address() != a->relay.address() || !a->client) {
            continue;
        }
        auto [sec, sent] =
            co_await a->clientSock.async_send_to(asio::buffer(buf.data(), n), *a->client, tok);
        if (!sec) {
            traffic->BytesDown.fetch_add(static_cast<std::int64_t>(sent),
                                         std::memory_order_relaxed);
        }
    }
}

// Reads and discards until the connection ends, then ends the association.
asio::awaitable<void> watch(std::shared_ptr<Association> a, ConnPtr c) {
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] = co_await c->async_read_some(asio::buffer(sink), util::useTuple);
        if (ec) {
            break;
        }
    }
    a->end();
}

// A success names the client socket on loopback; a failure carries no address.
asio::awaitable<void> writeUdpReply(Conn& c, std::uint8_t rep, std::uint16_t port = 0) {
    auto r = rep == socks::repSucceeded ? socks::encodeReply(rep, "127.0.0.1", port)
                                        : socks::encodeReply(rep, "0.0.0.0", 0);
    co_await asio::async_write(c, asio::buffer(r), util::useTuple);
}

// The relay's address: the bound address the upstream gave, or, when that is empty or a
// wildcard, the address the upstream proxy was actually reached at.
asio::awaitable<std::optional<udp::endpoint>> relayEndpoint(const net::SocksAddr& bound,
                                                            Conn& ctl) {
    auto ex = co_await asio::this_coro::executor;
    std::string host = bound.Host;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (host.empty() || (!ec && ip.is_unspecified())) {
        auto* s = ctl.tcpSocket();
        if (s == nullptr) {
            co_return std::nullopt;
        }
        auto remote = s->remote_endpoint(ec);
        if (ec) {
            co_return std::nullopt;
        }
        ip = net::unmapped(remote.address());
        host = ip.to_string();
    }
    auto port = static_cast<std::uint16_t>(bound.Port);
    if (!ec && !host.empty()) {
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            co_return udp::endpoint(literal, port);
        }
    }
    udp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), util::useTuple);
    if (rec || results.empty()) {
        co_return std::nullopt;
    }
    co_return results.begin()->endpoint();
}

// The upstream's side of an association: its control connection and its relay, or the
// reply code that tells the client why there is none.
struct UpstreamSide {
    std::uint8_t rep = socks::repSucceeded;
    ConnPtr ctl{};
    udp::endpoint relay{};
};

// Nothing is recorded for an association set up under settings that changed meanwhile.
asio::awaitable<UpstreamSide> associateUpstream(Core& px, const upstream::Upstream& u,
                                                std::uint64_t generation) {
    auto assoc = co_await px.associate(u, Clock::now() + px.limits().dial);
    if (!px.isCurrent(generation)) {
        if (assoc) {
            assoc->ctl->close();
        }
        co_return made<UpstreamSide>(socks::repGeneralFailure);
    }
    if (!assoc) {
        px.noteResult(assoc.error());
        co_return made<UpstreamSide>(socksCodeFor(assoc.error()));
    }
    ConnPtr ctl = std::move(assoc->ctl);
    auto relayEp = co_await relayEndpoint(assoc->bound, *ctl);
    if (!relayEp) {
        ctl->close();
        co_return made<UpstreamSide>(socks::repGeneralFailure);
    }
    co_return made<UpstreamSide>(socks::repSucceeded, std::move(ctl), *relayEp);
}

// Both UDP sockets: the upstream one on the wildcard address, the client's on loopback.
// The client socket's port, or nothing (with both closed) when either cannot be opened.
std::optional<std::uint16_t> openSockets(Association& a) {
    boost::system::error_code ec;
    a.upSock.open(a.relay.protocol(), ec);
    if (!ec) {
        a.upSock.bind(udp::endpoint(a.relay.protocol(), 0), ec);
    }
    if (!ec) {
        a.clientSock.open(udp::v4(), ec);
    }
    if (!ec) {
        a.clientSock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    }
    std::uint16_t port = 0;
    if (!ec) {
        a.own = a.clientSock.local_endpoint(ec);
        port = a.own.port();
    }
    if (ec) {
        a.clientSock.close(ec);
        a.upSock.close(ec);
        return std::nullopt;
    }
    return port;
}

}  // namespace

asio::awaitable<void> udpAssociate(Core& px, ConnPtr client, beast::flat_buffer reader,
                                   std::uint16_t requestedPort) {
    auto ex = co_await asio::this_coro::executor;
    Conn& c = *client;
    boost::system::error_code pec;
    auto peer = c.tcpSocket() != nullptr ? c.tcpSocket()->remote_endpoint(pec) : tcp::endpoint{};
    if (pec || c.tcpSocket() == nullptr) {
        co_await writeUdpReply(c, socks::repGeneralFailure);
        co_return;
    }

    auto settings = px.current();
    const auto& u = settings.up;
    if (!u) {
        px.noteResult(upstream::errNoUpstream());
        co_await writeUdpReply(c, socks::repGeneralFailure);
        co_return;
    }
    if (u->Kind != upstream::ProxyKind::socks5) {
        co_await writeUdpReply(c, socks::repCommandNotSupported);
        co_return;
    }
    auto side = co_await associateUpstream(px, *u, settings.generation);
    if (!side.ctl) {
        co_await writeUdpReply(c, side.rep);
        co_return;
    }
    struct Closer {
        ConnPtr c;
        ~Closer() { c->close(); }
    } ctlCloser{side.ctl};

    auto a =
        std::make_shared<Association>(ex, side.relay, net::unmapped(peer.address()), requestedPort);
    auto localPort = openSockets(*a);
    // The relay's name may have been looked up meanwhile: the settings may have changed.
    if (!localPort || !px.isCurrent(settings.generation)) {
        co_await writeUdpReply(c, socks::repGeneralFailure);
        co_return;
    }
    // Recorded before the reply goes out, while the settings are known to be current.
    px.noteResult(std::nullopt);
    co_await writeUdpReply(c, socks::repSucceeded, *localPort);
    c.clearDeadline();

    constexpr const char* recovered = "proxy: recovered from internal error";
    util::spawn(ex, clientToUpstream(a, px.traffic()), recovered);
    util::spawn(ex, upstreamToClient(a, px.traffic()), recovered);
    util::spawn(ex, watch(a, side.ctl), recovered);
    // The client watcher reads through the handshake reader, so bytes already buffered
    // are discarded first.
    util::spawn(ex, watch(a, net::withBuffered(client, std::move(reader))), recovered);

    while (!a->ended) {
        a->wake.expires_at(asio::steady_timer::time_point::max());
        co_await a->wake.async_wait(util::useTuple);
    }
    boost::system::error_code ec;
    a->clientSock.close(ec);
    a->upSock.close(ec);
    // ctlCloser closes the upstream control connection; the caller closes the client's.
}

}  // namespace vkch::localproxy
