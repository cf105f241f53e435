#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "localproxy/frontends.hpp"
#include "localproxy/proxy.hpp"
#include "localproxy/socks_io.hpp"
#include "upstream/socks_addr.hpp"

namespace vkch::localproxy {
namespace {

constexpr std::uint8_t methodNone = 0x00;
constexpr std::uint8_t methodLogin = 0x02;
constexpr std::uint8_t methodRefused = 0xFF;

constexpr std::uint8_t cmdConnect = 0x01;
constexpr std::uint8_t cmdUdpAssociate = 0x03;

constexpr std::uint8_t repCommandNotSupported = 0x07;
constexpr std::uint8_t repAddressNotSupported = 0x08;

asio::awaitable<void> writeBytes(Conn& c, const void* data, std::size_t n) {
    // A failed write shows at the next read or in the relay.
    co_await asio::async_write(c, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> writeReply(Conn& c, std::uint8_t rep) {
    const std::array<std::uint8_t, 10> reply{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await writeBytes(c, reply.data(), reply.size());
}

}  // namespace

std::uint8_t socksCodeFor(const upstream::DialError& err) {
    const auto* ue = upstream::findUpstreamError(err);
    if (ue == nullptr) {
        return 0x01;
    }
    if (ue->Code == "auth" || ue->Code == "no-upstream") {
        return 0x02;
    }
    if (ue->Code == "target") {
        if (ue->Msg.find("refused") != std::string::npos) {
            return 0x05;
        }
        if (ue->Msg.find("network unreachable") != std::string::npos) {
            return 0x03;
        }
        return 0x04;
    }
    return 0x01;
}

asio::awaitable<std::optional<Proxy::Tunnel>> Proxy::serveSocks(ConnPtr client,
                                                                beast::flat_buffer reader) {
    Conn& c = *client;

    // Greeting: VER (already known), NMETHODS, METHODS.
    auto head = co_await readExact(c, reader, 2);
    if (!head) {
        co_return std::nullopt;
    }
    auto methods = co_await readExact(c, reader, static_cast<std::uint8_t>((*head)[1]));
    if (!methods) {
        co_return std::nullopt;
    }
    std::uint8_t method = methodRefused;
    for (char m : *methods) {
        if (static_cast<std::uint8_t>(m) == methodLogin) {
            method = methodLogin;
            break;
        }
        if (static_cast<std::uint8_t>(m) == methodNone && authUser.empty()) {
            method = methodNone;
        }
    }
    const std::array<std::uint8_t, 2> choice{0x05, method};
    co_await writeBytes(c, choice.data(), choice.size());
    if (method == methodRefused) {
        denied();
        co_return std::nullopt;
    }

    if (method == methodLogin) {
        // The login's version byte is not judged: the user name and password decide.
        auto lhead = co_await readExact(c, reader, 2);
        if (!lhead) {
            co_return std::nullopt;
        }
        auto user = co_await readExact(c, reader, static_cast<std::uint8_t>((*lhead)[1]));
        if (!user) {
            co_return std::nullopt;
        }
        auto plen = co_await readExact(c, reader, 1);
        if (!plen) {
            co_return std::nullopt;
        }
        auto pass = co_await readExact(c, reader, static_cast<std::uint8_t>((*plen)[0]));
        if (!pass) {
            co_return std::nullopt;
        }
        bool ok = keyOK(*user, *pass);
        const std::array<std::uint8_t, 2> status{0x01, static_cast<std::uint8_t>(ok ? 0 : 1)};
        if (!ok) {
            denied();
        }
        co_await writeBytes(c, status.data(), status.size());
        if (!ok) {
            co_return std::nullopt;
        }
    }

    auto req = co_await readExact(c, reader, 3);
    if (!req || static_cast<std::uint8_t>((*req)[0]) != 0x05) {
        co_return std::nullopt;
    }
    auto dest = co_await upstream::readSocksAddr(c, reader);
    if (dest.ec) {
        co_await writeReply(c, repAddressNotSupported);
        co_return std::nullopt;
    }

    switch (static_cast<std::uint8_t>((*req)[1])) {
        case cmdConnect: {
            auto r = co_await dial(Clock::now() + limits.dial, dest.addr.Host,
                                   static_cast<std::uint16_t>(dest.addr.Port));
            if (r.err) {
                // Temporaries stay out of co_await expressions (GCC 12 mishandles them).
                const upstream::DialError err{*r.err};
                auto rep = socksCodeFor(err);
                co_await writeReply(c, rep);
                co_return std::nullopt;
            }
            co_await writeReply(c, 0x00);
            c.clearDeadline();
            co_return tunnelOf(upstream::withBuffered(client, std::move(reader)),
                               std::move(r.conn));
        }
        case cmdUdpAssociate:
            co_await udpAssociate(client, std::move(reader));
            co_return std::nullopt;
        default:
            co_await writeReply(c, repCommandNotSupported);
            co_return std::nullopt;
    }
}

}  // namespace vkch::localproxy
