#include "upstream/handshake.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "upstream/connect_client.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

namespace socks = net::socks;
namespace beast = boost::beast;
using net::Conn;
using socks::Versions;
using util::ParseStatus;

// Proxies may send long headers (cookies, Via chains); the limit only stops a peer that
// never ends its header from growing the buffer without bound.
constexpr std::size_t replyHeaderLimit = 64 * 1024;

asio::awaitable<bool> writeAll(Conn& c, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(c, asio::buffer(bytes), util::useTuple);
    co_return !ec;
}

// Reads until buf holds at least need bytes, taking whatever has arrived but never more
// than most in all.
asio::awaitable<bool> readAtLeast(Conn& c, std::string& buf, std::size_t need, std::size_t most) {
    while (buf.size() < need) {
        const std::size_t have = buf.size();
        buf.resize(most);
        auto [ec, n] = co_await c.async_read_some(asio::buffer(buf.data() + have, most - have),
                                                  util::useTuple);
        buf.resize(have + n);
        if (ec) {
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
    for (;;) {
        auto p = parse(std::string_view(got).substr(from));
        if (p.status != ParseStatus::needMore) {
            co_return p;
        }
        const std::size_t need = from + p.used;
        if (!co_await readAtLeast(c, got, need, std::max(most, need))) {
            co_return std::nullopt;
        }
    }
}

// The shortest complete reply to a step that lets the handshake go on: replies are read in
// as few reads as possible, yet never past the shortest successful answer, so that once the
// handshake succeeds the connection carries only tunnel bytes. A request's reply is at
// least its head and a zero-length bound name.
std::size_t shortest(Reply r) {
    switch (r) {
        case Reply::methodChoice:
        case Reply::loginStatus:
            return 2;
        case Reply::socksReply:
            return 3 + 4;
        case Reply::httpReply:
            break;
    }
    return 0;
}

Shaken failed(UpstreamError e, bool endedBeforeAnyReply = false) {
    Shaken s;
    s.result = std::move(e);
    s.endedBeforeAnyReply = endedBeforeAnyReply;
    return s;
}

Shaken fault(PipelineFault f, bool endedBeforeAnyReply = false) {
    Shaken s;
    s.fault = f;
    s.endedBeforeAnyReply = endedBeforeAnyReply;
    return s;
}

asio::awaitable<Shaken> httpStep(ConnPtr c, const Step& step) {
    if (!co_await writeAll(*c, step.message)) {
        co_return failed(upstreamError(Failure::upstreamClosed), true);
    }
    beast::flat_buffer buf(replyHeaderLimit);
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.header_limit(replyHeaderLimit);
    // A reply to CONNECT has no body: a 2xx is followed directly by tunnel bytes.
    parser.skip(true);
    auto [rec, rn] = co_await beast::http::async_read_header(*c, buf, parser, util::useTuple);
    if (rec || !parser.is_header_done()) {
        // Beast holds back a header until it is whole, so what is left was all that came.
        co_return failed(upstreamError(Failure::notHttpProxy), buf.size() == 0);
    }
    Shaken s;
    s.answered = true;
    if (auto err = connectReplyError(parser.get().result_int())) {
        s.result = std::move(*err);
        co_return s;
    }
    s.result = Opened{net::withBuffered(std::move(c), std::move(buf)), {}};
    co_return s;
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

Result<std::vector<Step>> stepsFor(const Upstream& u, Stage from, Stage to, const Ask& ask,
                                   bool pipelined) {
    std::vector<Step> steps;
    if (u.Kind != ProxyKind::socks5) {
        if (!safeTargetHost(ask.host)) {
            return upstreamError(Failure::invalidTarget);
        }
        steps.push_back({Reply::httpReply, connectRequest(u, ask.host, ask.port), {}});
        return steps;
    }
    const bool login = !u.Username.empty();
    if (from == Stage::connected) {
        Step greet;
        greet.reply = Reply::methodChoice;
        greet.method = login ? socks::methodLogin : socks::methodNone;
        greet.message = login && !pipelined
                            ? socks::encodeGreeting({socks::methodLogin, socks::methodNone})
                            : socks::encodeGreeting({greet.method});
        steps.push_back(std::move(greet));
        if (login) {
            steps.push_back({Reply::loginStatus, socks::encodeLogin(u.Username, u.Password), {}});
        }
    }
    if (to == Stage::open) {
        steps.push_back({Reply::socksReply, socks::encodeRequest(ask.cmd, ask.host, ask.port), {}});
    }
    return steps;
}

asio::awaitable<Shaken> shakeHands(ConnPtr c, const std::vector<Step>& steps, bool pipelined,
                                   PipelinePatience patience) {
    if (!steps.empty() && steps.front().reply == Reply::httpReply) {
        co_return co_await httpStep(std::move(c), steps.front());
    }
    // A pipelined handshake checks the version bytes, so that a server that misreads
    // pipelined input shows itself; one at a time, they are taken as they come.
    const Versions versions = pipelined ? Versions::checked : Versions::ignored;
    const auto sent = Clock::now();
    if (pipelined) {
        std::string all;
        for (const auto& s : steps) {
            all += s.message;
        }
        if (!co_await writeAll(*c, all)) {
            co_return failed(upstreamError(Failure::upstreamClosed), true);
        }
    }
    // Every reply so far, and where the next one begins.
    std::string got;
    std::size_t at = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (!pipelined && !co_await writeAll(*c, step.message)) {
            co_return failed(upstreamError(Failure::upstreamClosed), got.empty());
        }
        std::size_t most = at;
        for (std::size_t j = i; j < (pipelined ? steps.size() : i + 1); ++j) {
            most += shortest(steps[j].reply);
        }
        switch (step.reply) {
            case Reply::methodChoice: {
                const bool login = step.method == socks::methodLogin;
                auto choice = co_await next(*c, got, at, most, methodChoice);
                if (!choice) {
                    co_return pipelined
                        ? fault(PipelineFault::noGreetingReply, got.empty())
                        : failed(upstreamError(Failure::notSocksNoGreeting), got.empty());
                }
                if (choice->status == ParseStatus::bad) {
                    co_return failed(upstreamError(Failure::notSocks));
                }
                const auto method = choice->value;
                if (method == socks::methodRefused) {
                    co_return failed(upstreamError(login ? Failure::socksRefusedLogins
                                                         : Failure::socksNeedsLogin));
                }
                at += choice->used;
                if (pipelined) {
                    if (method != step.method) {
                        co_return fault(PipelineFault::unexpectedMethod);
                    }
                    const auto now = Clock::now();
                    c->setDeadline(std::min(
                        patience.deadline,
                        now + std::max(patience.floor, patience.roundTrips * (now - sent))));
                } else if (method == socks::methodNone) {
                    // The upstream asks for no login: the login step, if any, is skipped.
                    if (login) {
                        ++i;
                    }
                } else if (method != socks::methodLogin) {
                    co_return failed(upstreamError(Failure::unsupportedMethod));
                } else if (!login) {
                    co_return failed(upstreamError(Failure::socksNeedsLogin));
                }
                break;
            }
            case Reply::loginStatus: {
                auto status = co_await next(*c, got, at, most, loginStatus(versions));
                if (!status) {
                    co_return pipelined ? fault(PipelineFault::noLoginReply)
                                        : failed(upstreamError(Failure::closedDuringLogin));
                }
                if (status->status == ParseStatus::bad) {
                    co_return fault(PipelineFault::badLoginReply);
                }
                if (status->value != 0) {
                    co_return failed(upstreamError(Failure::socksBadLogin));
                }
                at += status->used;
                break;
            }
            case Reply::socksReply: {
                auto head = co_await next(*c, got, at, most, replyHead(versions));
                if (!head) {
                    co_return pipelined
                        ? fault(PipelineFault::noReplyToRequest, got.empty())
                        : failed(upstreamError(Failure::closedAfterRequest), got.empty());
                }
                if (head->status == ParseStatus::bad) {
                    co_return fault(PipelineFault::badReply);
                }
                if (head->value.code != socks::repSucceeded) {
                    auto s = failed(socksTargetError(head->value.code));
                    s.answered = true;
                    co_return s;
                }
                // The rest of the bound address is read exactly.
                auto bound = co_await next(*c, got, at + head->used, 0, address);
                if (!bound || bound->status != ParseStatus::done) {
                    co_return failed(upstreamError(Failure::badSocksReply));
                }
                Shaken s;
                s.answered = true;
                s.result = Opened{std::move(c), std::move(bound->addr)};
                co_return s;
            }
            case Reply::httpReply:
                break;
        }
    }
    // Steps that end before a request: greeted (and logged in), ready for one.
    Shaken s;
    s.result = Opened{std::move(c), {}};
    co_return s;
}

}  // namespace vkch::upstream
