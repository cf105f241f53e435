#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "localproxy/frontends.hpp"
#include "localproxy/proxy.hpp"
#include "upstream/socks_client.hpp"
#include "util/log.hpp"

namespace vkch::localproxy {
namespace {

using udp = asio::ip::udp;

constexpr auto upstreamHandshake = std::chrono::seconds(20);
constexpr std::size_t datagramMax = 65535;

bool isLoopbackIP(const asio::ip::address& a) {
    if (a.is_v4()) {
        return a.to_v4().is_loopback();
    }
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
}

// Everything the relay tasks share; they hold it alive until they end.
struct Association {
    Association(const asio::any_io_executor& ex, udp::endpoint relayEp)
        : clientSock(ex), upSock(ex), relay(std::move(relayEp)), wake(ex) {}

    udp::socket clientSock;
    udp::socket upSock;
    udp::endpoint relay;
    // Bound by the first loopback datagram, then fixed. Both relay tasks run on the one
    // network thread, so the other task sees it either unset or whole.
    std::optional<udp::endpoint> client;
    asio::steady_timer wake;
    bool ended = false;

    void end() {
        ended = true;
        wake.cancel();
    }
};

asio::awaitable<void> clientToUpstream(std::shared_ptr<Association> a,
                                       std::atomic<std::int64_t>& up) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::vector<char> buf(datagramMax);
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await a->clientSock.async_receive_from(asio::buffer(buf), sender, tok);
        if (ec) {
            co_return;
        }
        if (!isLoopbackIP(sender.address())) {
            continue;
        }
        if (!a->client) {
            a->client = sender;  // binds even when this datagram is then dropped
        } else if (*a->client != sender) {
            continue;
        }
        // Fragments are never relayed: FRAG must be zero.
        if (n < 4 || buf[2] != 0) {
            continue;
        }
        auto [sec, sent] =
            co_await a->upSock.async_send_to(asio::buffer(buf.data(), n), a->relay, tok);
        if (!sec) {
            up.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
        }
    }
}

asio::awaitable<void> upstreamToClient(std::shared_ptr<Association> a,
                                       std::atomic<std::int64_t>& down) {
    auto tok = asio::as_tuple(asio::use_awaitable);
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
            down.fetch_add(static_cast<std::int64_t>(sent), std::memory_order_relaxed);
        }
    }
}

// Reads and discards until the connection ends, then ends the association.
asio::awaitable<void> watch(std::shared_ptr<Association> a, ConnPtr c) {
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] =
            co_await c->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
    }
    a->end();
}

asio::awaitable<void> writeUdpReply(Conn& c, std::uint8_t rep, std::uint16_t port = 0) {
    std::array<std::uint8_t, 10> r{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (rep == 0x00) {
        r[4] = 127;
        r[7] = 1;
        r[8] = static_cast<std::uint8_t>(port >> 8);
        r[9] = static_cast<std::uint8_t>(port & 0xFF);
    }
    co_await asio::async_write(c, asio::buffer(r), asio::as_tuple(asio::use_awaitable));
}

// The relay's address: the bound address the upstream gave, or, when that is empty or a
// wildcard, the address the upstream proxy was actually reached at.
asio::awaitable<std::optional<udp::endpoint>> relayEndpoint(const upstream::SocksAddr& bound,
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
        ip = remote.address();
        if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
            ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        }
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
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) {
        co_return std::nullopt;
    }
    co_return results.begin()->endpoint();
}

}  // namespace

asio::awaitable<void> Proxy::udpAssociate(ConnPtr client, beast::flat_buffer reader) {
    auto ex = co_await asio::this_coro::executor;
    Conn& c = *client;

    auto u = Upstream();
    if (!u) {
        noteResult(upstream::DialError{upstream::errNoUpstream()});
        co_await writeUdpReply(c, 0x01);
        co_return;
    }
    if (u->Type != "socks5") {
        co_await writeUdpReply(c, 0x07);
        co_return;
    }

    upstream::DialResult dr;
    if (testHooks.dialProxy) {
        dr = co_await testHooks.dialProxy(*u, Clock::now() + limits.dial);
    } else {
        dr = co_await upstream::dialProxy(*u, Clock::now() + limits.dial);
    }
    if (dr.err) {
        noteResult(upstream::DialError{*dr.err});
        co_await writeUdpReply(c, 0x01);
        co_return;
    }
    ConnPtr ctl = std::move(dr.conn);
    struct Closer {
        ConnPtr c;
        ~Closer() { c->close(); }
    } ctlCloser{ctl};

    ctl->setDeadline(Clock::now() + upstreamHandshake);
    auto sr = co_await upstream::socksRequest(*ctl, *u, 0x03, "0.0.0.0", 0);
    if (sr.err) {
        noteResult(upstream::DialError{*sr.err});
        const upstream::DialError err{*sr.err};
        auto rep = socksCodeFor(err);
        co_await writeUdpReply(c, rep);
        co_return;
    }
    ctl->clearDeadline();

    auto relayEp = co_await relayEndpoint(sr.bound, *ctl);
    if (!relayEp) {
        co_await writeUdpReply(c, 0x01);
        co_return;
    }
    auto a = std::make_shared<Association>(ex, *relayEp);
    boost::system::error_code ec;
    a->upSock.open(relayEp->protocol(), ec);
    if (!ec) {
        a->upSock.bind(udp::endpoint(relayEp->protocol(), 0), ec);
    }
    if (!ec) {
        a->clientSock.open(udp::v4(), ec);
    }
    if (!ec) {
        a->clientSock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    }
    std::uint16_t localPort = 0;
    if (!ec) {
        localPort = a->clientSock.local_endpoint(ec).port();
    }
    if (ec) {
        a->clientSock.close(ec);
        a->upSock.close(ec);
        co_await writeUdpReply(c, 0x01);
        co_return;
    }

    co_await writeUdpReply(c, 0x00, localPort);
    noteResult(std::nullopt);
    c.clearDeadline();

    auto logEscaped = [](std::exception_ptr e) {
        if (e) {
            util::logLine("proxy: recovered from internal error");
        }
    };
    asio::co_spawn(ex, clientToUpstream(a, BytesUp), logEscaped);
    asio::co_spawn(ex, upstreamToClient(a, BytesDown), logEscaped);
    asio::co_spawn(ex, watch(a, ctl), logEscaped);
    // The client watcher reads through the handshake reader, so bytes already buffered
    // are discarded first.
    asio::co_spawn(ex, watch(a, upstream::withBuffered(client, std::move(reader))), logEscaped);

    while (!a->ended) {
        a->wake.expires_at(asio::steady_timer::time_point::max());
        co_await a->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    a->clientSock.close(ec);
    a->upSock.close(ec);
    // ctlCloser closes the upstream control connection; the caller closes the client's.
}

}  // namespace vkch::localproxy
