#include "localproxy/socks_server.hpp"

#include <boost/asio/write.hpp>

#include "localproxy/udp.hpp"
#include "net/socks_wire.hpp"
#include "util/task.hpp"

namespace vkch::localproxy {
namespace {

namespace socks = net::socks;
using util::ParseStatus;

constexpr std::size_t readChunk = 4096;

asio::awaitable<void> writeBytes(Conn& c, std::string bytes) {
    // A failed write shows at the next read or in the relay.
    co_await asio::async_write(c, asio::buffer(bytes), util::useTuple);
}

// Every reply of this server carries the all-zero address: it never reports a bound one.
asio::awaitable<void> writeReply(Conn& c, std::uint8_t rep) {
    auto reply = socks::encodeReply(rep, "0.0.0.0", 0);
    co_await writeBytes(c, std::move(reply));
}

std::string_view held(const beast::flat_buffer& reader) {
    return {static_cast<const char*>(reader.data().data()), reader.size()};
}

// The next message parsed from the client's reader, reading more while it is incomplete;
// nothing when the stream ends or fails first. Bytes beyond it stay in the reader.
template <class Parse>
asio::awaitable<std::optional<std::invoke_result_t<Parse, std::string_view>>> next(
    Conn& c, beast::flat_buffer& reader, Parse parse) {
    for (;;) {
        auto p = parse(held(reader));
        if (p.status != ParseStatus::needMore) {
            if (p.status == ParseStatus::done) {
                reader.consume(p.used);
            }
            co_return p;
        }
        auto [ec, got] = co_await c.async_read_some(reader.prepare(readChunk), util::useTuple);
        if (ec || got == 0) {
            co_return std::nullopt;
        }
        reader.commit(got);
    }
}

auto greeting = [](std::string_view b) { return socks::parseGreeting(b); };
auto login = [](std::string_view b) { return socks::parseLogin(b); };
auto request = [](std::string_view b) { return socks::parseMessage(b, socks::Versions::checked); };

// 0x02 anywhere wins; 0x00 only when no key is set; else nothing is acceptable.
std::uint8_t chooseMethod(std::string_view offered, bool keySet) {
    std::uint8_t method = socks::methodRefused;
    for (char m : offered) {
        if (static_cast<std::uint8_t>(m) == socks::methodLogin) {
            return socks::methodLogin;
        }
        if (static_cast<std::uint8_t>(m) == socks::methodNone && !keySet) {
            method = socks::methodNone;
        }
    }
    return method;
}

// The login's version byte is not judged: the user name and password decide.
asio::awaitable<bool> checkLogin(Core& px, Conn& c, beast::flat_buffer& reader) {
    auto l = co_await next(c, reader, login);
    if (!l) {
        co_return false;
    }
    bool ok = px.keyOK(l->value.user, l->value.pass);
    if (!ok) {
        px.denied();
    }
    auto status = socks::encodeLoginStatus(ok);
    co_await writeBytes(c, std::move(status));
    co_return ok;
}

}  // namespace

std::uint8_t socksCodeFor(const upstream::UpstreamError& err) {
    using upstream::ErrorCode;
    switch (err.Code) {
        case ErrorCode::auth:
        case ErrorCode::noUpstream:
            return socks::repNotAllowed;
        case ErrorCode::target:
            // The upstream's own words for the two failures a client can act on.
            if (err.SocksReply == socks::repConnectionRefused ||
                err.SocksReply == socks::repNetworkUnreachable) {
                return err.SocksReply;
            }
            return socks::repHostUnreachable;
        default:
            return socks::repGeneralFailure;
    }
}

asio::awaitable<std::optional<Tunnel>> serveSocks(Core& px, ConnPtr client,
                                                  beast::flat_buffer reader) {
    Conn& c = *client;

    auto greet = co_await next(c, reader, greeting);
    if (!greet) {
        co_return std::nullopt;
    }
    const std::uint8_t method = chooseMethod(greet->value, px.keySet());
    auto choice = socks::encodeMethodChoice(method);
    co_await writeBytes(c, std::move(choice));
    if (method == socks::methodRefused) {
        px.denied();
        co_return std::nullopt;
    }
    if (method == socks::methodLogin && !co_await checkLogin(px, c, reader)) {
        co_return std::nullopt;
    }
    px.loggedIn(c);

    auto req = co_await next(c, reader, request);
    // A request cut short inside its address, or with an unknown address type, is answered;
    // one cut short in its head, or of another version, is not.
    const bool headDone = req ? req->fault != socks::Fault::version : reader.size() >= 3;
    if (!req || req->status == ParseStatus::bad) {
        if (headDone) {
            co_await writeReply(c, socks::repAddressNotSupported);
        }
        co_return std::nullopt;
    }

    const auto& dest = req->value.addr;
    switch (req->value.code) {
        case socks::cmdConnect: {
            auto r = co_await px.dial(Clock::now() + px.limits().dial, dest.Host,
                                      static_cast<std::uint16_t>(dest.Port));
            if (!r) {
                auto rep = socksCodeFor(r.error());
                co_await writeReply(c, rep);
                co_return std::nullopt;
            }
            co_await writeReply(c, socks::repSucceeded);
            c.clearDeadline();
            // Bytes the client sent right behind its request travel first.
            co_return util::made<Tunnel>(net::withBuffered(client, std::move(reader)),
                                         std::move(r->conn), r->generation);
        }
        case socks::cmdUdpAssociate:
            co_await udpAssociate(px, client, std::move(reader),
                                  static_cast<std::uint16_t>(dest.Port));
            co_return std::nullopt;
        default:
            co_await writeReply(c, socks::repCommandNotSupported);
            co_return std::nullopt;
    }
}

}  // namespace vkch::localproxy
