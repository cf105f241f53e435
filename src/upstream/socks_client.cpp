/*
 * Speaks the client side of SOCKS5 over a connection that is already open. socksPipelined sends
 * greeting, login and request in one write and then finds each answer by its offset in a single
 * buffer; socksRequest runs socksGreet and then socksAsk, which wait for each answer before
 * writing on. Both ways read through next, which alternates parsing and reading. The byte limits
 * given to next matter most: whatever follows the final reply belongs to the tunnel and must stay
 * unread in the connection.
 */
#include "upstream/socks_client.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "net/socks_wire.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

namespace socks = net::socks;
using net::SocksAddr;
using socks::Versions;
using util::made;
using util::ParseStatus;

asio::awaitable<bool> writeAll(Conn& c, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(c, asio::buffer(bytes), util::useTuple);
    co_return !ec;
}

// Reads until buf holds at least need bytes, taking whatever has arrived but never more
// than most in all.
asio::awaitable<bool> readAtLeast(Conn& c, std::string& buf, std::size_t need, std::size_t most) {
    while (buf.size() < need) {
        const std::size_t have = buf.size();
        // Grown to make room behind the bytes already held, then cut back to what arrived: with 2
        // held, most 9 and a read of 3, the size goes 2, 9, 5.
        buf.resize(most);
        auto [ec, n] = co_await c.async_read_some(asio::buffer(buf.data() + have, most - have),
                                                  util::useTuple);
        buf.resize(have + n);
        if (ec) {
            // A read can deliver bytes together with an error, so enough bytes still count as
            // success.
            co_return buf.size() >= need;
        }
    }
    co_return true;
}

// The next message, parsed from got at offset from; reads as needed, holding at most
// max(most, the message's end) bytes in all, so a read never runs past the message unless
// most allows it. Nothing when the stream ends or fails first.
template <class Parse>
asio::awaitable<std::optional<std::invoke_result_t<Parse, std::string_view>>> next(
    Conn& c, std::string& got, std::size_t from, std::size_t most, Parse parse) {
    // Parsing comes first, so a message that an earlier read already brought in costs no further
    // read. A parser that wants more must ask for more than it was given, or this loop would
    // repeat without reading.
    for (;;) {
        auto p = parse(std::string_view(got).substr(from));
        if (p.status != ParseStatus::needMore) {
            co_return p;
        }
        // The parser counts from its own start, the buffer from the first message: at offset 2, a
        // message needing 2 bytes makes need 4.
        const std::size_t need = from + p.used;
        if (!co_await readAtLeast(c, got, need, std::max(most, need))) {
            co_return std::nullopt;
        }
    }
}

auto methodChoice = [](std::string_view b) { return socks::parseMethodChoice(b); };
auto loginStatus(Versions v) {
    return [v](std::string_view b) { return socks::parseLoginStatus(b, v); };
}
auto replyHead(Versions v) {
    return [v](std::string_view b) { return socks::parseHead(b, v); };
}
auto address = [](std::string_view b) { return net::parseSocksAddr(b); };

}  // namespace

// The first value of the result is true once the request was answered, be it with success or with
// a refusal code; an unreadable bound address still gives false. Outcomes with a text carry no
// UpstreamError.
asio::awaitable<PipelinedResult> socksPipelined(Conn& c, const Upstream& u, std::string host,
                                                std::uint16_t port, PipelinePatience patience) {
    const bool login = !u.Username.empty();
    // Just one method is offered, unlike in socksGreet: the messages behind the greeting are sent
    // before the upstream chooses, so they must fit whatever it accepts.
    const std::uint8_t offered = login ? socks::methodLogin : socks::methodNone;
    std::string out = socks::encodeGreeting({offered});
    if (login) {
        out += socks::encodeLogin(u.Username, u.Password);
    }
    out += socks::encodeRequest(socks::cmdConnect, host, port);
    // Taken before the write, so the time measured below covers sending as well as the first
    // answer.
    const auto sent = Clock::now();
    if (!co_await writeAll(c, out)) {
        co_return made<PipelinedResult>(false, upstreamError(Failure::upstreamClosed));
    }

    // The three answers usually arrive together, so they are read in as few reads as
    // possible, yet never past the shortest successful answer (a zero-length bound name):
    // once the handshake succeeds, the connection carries only tunnel bytes.
    const std::size_t loginEnd = login ? 4 : 2;
    // That is 2 + 2 + 3 + 4 = 11 bytes with a login and 2 + 3 + 4 = 9 without. The 4 are the
    // address type, a zero length byte and the two port bytes.
    const std::size_t shortest = loginEnd + 3 + 4;
    std::string got;

    auto choice = co_await next(c, got, 0, shortest, methodChoice);
    if (!choice) {
        co_return made<PipelinedResult>(false, std::nullopt, "no greeting reply");
    }
    if (choice->status == ParseStatus::bad) {
        co_return made<PipelinedResult>(false, upstreamError(Failure::notSocks));
    }
    if (choice->value == socks::methodRefused) {
        co_return made<PipelinedResult>(
            false, upstreamError(login ? Failure::socksRefusedLogins : Failure::socksNeedsLogin));
    }
    if (choice->value != offered) {
        co_return made<PipelinedResult>(false, std::nullopt, "unexpected method");
    }
    const auto now = Clock::now();
    // The wait for the remaining answers scales with the measured round trip. With a floor of 500
    // ms and 3 round trips, 200 ms measured allows 600 ms and 100 ms allows 500 ms, never beyond
    // patience.deadline.
    c.setDeadline(std::min(patience.deadline,
                           now + std::max(patience.floor, patience.roundTrips * (now - sent))));
    if (login) {
        // The login status starts right behind the 2-byte method choice.
        auto status = co_await next(c, got, 2, shortest, loginStatus(Versions::checked));
        if (!status) {
            co_return made<PipelinedResult>(false, std::nullopt, "no login reply");
        }
        if (status->status == ParseStatus::bad) {
            co_return made<PipelinedResult>(false, std::nullopt, "bad login reply");
        }
        if (status->value != 0) {
            co_return made<PipelinedResult>(false, upstreamError(Failure::socksBadLogin));
        }
    }
    auto head = co_await next(c, got, loginEnd, shortest, replyHead(Versions::checked));
    if (!head) {
        co_return made<PipelinedResult>(false, std::nullopt, "no reply to the request");
    }
    if (head->status == ParseStatus::bad) {
        co_return made<PipelinedResult>(false, std::nullopt, "bad reply");
    }
    // A refusal returns without reading the rest of its reply, so the connection cannot carry
    // another exchange afterwards.
    if (head->value.code != socks::repSucceeded) {
        co_return made<PipelinedResult>(true, socksTargetError(head->value.code));
    }
    // The rest of the bound address is read exactly.
    auto bound = co_await next(c, got, loginEnd + 3, 0, address);
    if (!bound || bound->status != ParseStatus::done) {
        co_return made<PipelinedResult>(false, upstreamError(Failure::badSocksReply));
    }
    co_return made<PipelinedResult>(true);
}

asio::awaitable<Result<net::SocksAddr>> socksRequest(Conn& c, const Upstream& u, std::uint8_t cmd,
                                                     std::string host, std::uint16_t port) {
    auto greeted = co_await socksGreet(c, u);
    // A value here is the failure; an empty optional means that the greeting, and the login if one
    // was asked for, went through.
    if (greeted) {
        co_return std::move(*greeted);
    }
    co_return co_await socksAsk(c, cmd, std::move(host), port);
}

asio::awaitable<std::optional<UpstreamError>> socksGreet(Conn& c, const Upstream& u) {
    // With a user name both methods are offered and the upstream picks, so the credentials are
    // sent only if it asks for them.
    const bool login = !u.Username.empty();
    const std::string greeting =
        login ? socks::encodeGreeting({socks::methodLogin, socks::methodNone})
              : socks::encodeGreeting({socks::methodNone});
    if (!co_await writeAll(c, greeting)) {
        co_return upstreamError(Failure::upstreamClosed);
    }
    std::string got;
    // With most at 0, next reads exactly what the parser asks for, so nothing is lost when got
    // goes at return.
    auto choice = co_await next(c, got, 0, 0, methodChoice);
    if (!choice) {
        co_return upstreamError(Failure::notSocksNoGreeting);
    }
    if (choice->status == ParseStatus::bad) {
        co_return upstreamError(Failure::notSocks);
    }
    switch (choice->value) {
        case socks::methodNone:
            co_return std::nullopt;
        case socks::methodLogin: {
            // The upstream chose a method that was not offered, and there is no user name to send.
            if (!login) {
                co_return upstreamError(Failure::socksNeedsLogin);
            }
            const std::string loginMsg = socks::encodeLogin(u.Username, u.Password);
            if (!co_await writeAll(c, loginMsg)) {
                co_return upstreamError(Failure::upstreamClosed);
            }
            auto status = co_await next(c, got, 2, 0, loginStatus(Versions::ignored));
            if (!status) {
                co_return upstreamError(Failure::closedDuringLogin);
            }
            if (status->value != 0) {
                co_return upstreamError(Failure::socksBadLogin);
            }
            co_return std::nullopt;
        }
        case socks::methodRefused:
            co_return upstreamError(login ? Failure::socksRefusedLogins : Failure::socksNeedsLogin);
        default:
            co_return upstreamError(Failure::unsupportedMethod);
    }
}

// Needs a connection on which socksGreet has succeeded. On success it returns the bound address
// from the reply and leaves the stream right behind it.
asio::awaitable<Result<net::SocksAddr>> socksAsk(Conn& c, std::uint8_t cmd, std::string host,
                                                 std::uint16_t port) {
    const std::string request = socks::encodeRequest(cmd, host, port);
    if (!co_await writeAll(c, request)) {
        co_return upstreamError(Failure::upstreamClosed);
    }
    // The first read may take up to the shortest successful reply (a zero-length bound
    // name), which nothing can follow without being tunnel data.
    constexpr std::size_t shortestReply = 3 + 4;
    std::string got;
    // A reply with an IPv4 address has 3 + 7 = 10 bytes, so it takes at least two reads: up to 7
    // bytes here, the rest below.
    auto head = co_await next(c, got, 0, shortestReply, replyHead(Versions::ignored));
    if (!head) {
        co_return upstreamError(Failure::closedAfterRequest);
    }
    // Checked before the address is parsed, so an upstream that closes right after its refusal
    // code still yields the error for that code.
    if (head->value.code != socks::repSucceeded) {
        co_return socksTargetError(head->value.code);
    }
    auto bound = co_await next(c, got, 3, 0, address);
    if (!bound || bound->status != ParseStatus::done) {
        co_return upstreamError(Failure::badSocksReply);
    }
    co_return std::move(bound->addr);
}

}  // namespace vkch::upstream
