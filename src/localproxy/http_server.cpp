#include "localproxy/http_server.hpp"

#include <array>
#include <cctype>
#include <tuple>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "localproxy/relay.hpp"
#include "net/chunked.hpp"
#include "net/host_port.hpp"
#include "net/socks_wire.hpp"
#include "util/base64.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace vkch::localproxy {
namespace http = beast::http;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;
// A chunk's size line with its extensions. Sizes take at most 16 hex digits and extensions
// are rare and short; the parser holds the whole line before it reads a byte of the data.
constexpr std::size_t chunkLineLimit = 4 * 1024;

// A message over one of the bounds above: the parser's own word for a head over its limit,
// and ours for a chunk's size line or trailers over theirs.
constexpr auto overBound = http::error::header_limit;
constexpr std::string_view requestTooLong = "request head, chunk line or trailers too long";

constexpr std::array<std::string_view, 8> hopByHop{
    "Proxy-Connection",
    "Proxy-Authorization",
    "Proxy-Authenticate",
    "Connection",
    "Keep-Alive",
    "Te",
    "Trailer",
    "Upgrade",
};

template <class Fields>
void removeHopByHop(Fields& h) {
    for (auto name : hopByHop) {
        h.erase(name);
    }
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> writeAll(Conn& c, std::string_view text) {
    // Write errors are ignored: the connection ends right after, or the next read shows it.
    co_await asio::async_write(c, asio::buffer(text.data(), text.size()), util::useTuple);
}

asio::awaitable<void> httpErr(Conn& c, unsigned code, std::string_view text,
                              std::string_view status = {}) {
    auto reply = httpErrText(code, text, status);
    co_await writeAll(c, reply);
}

// The browser shows this page for a failed dial: name the failure and what to do about it.
std::string dialFailedText(const upstream::UpstreamError& err) {
    std::string text = "upstream failed: ";
    text += upstream::codeText(err.Code);
    text += " (";
    text += upstream::hint(err.Code);
    text += ")";
    return text;
}

// A failed dial's answer: the page for the person, and its cause for tools.
asio::awaitable<void> dialFailed(Conn& c, const upstream::UpstreamError& err) {
    co_await httpErr(c, httpCodeFor(err), dialFailedText(err),
                     proxyStatus(proxyErrorType(err), err.Msg));
}

constexpr std::string_view badAnswer = "bad answer from the site";
// A SOCKS5 reply: the destination did not answer in time.
constexpr std::uint8_t ttlExpired = 0x06;

// Why no answer could be read from the site, as the error type of a Proxy-Status.
std::string_view answerErrorType(const error_code& ec) {
    if (ec == beast::error::timeout) {
        return "http_response_timeout";
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
        return "connection_terminated";
    }
    if (ec == http::error::partial_message) {
        return "http_response_incomplete";
    }
    if (ec == http::error::header_limit) {
        return "http_response_header_section_size";
    }
    return "http_protocol_error";
}

// The time limits of one forwarded exchange: the whole of it, and how long either peer may
// keep a step of it waiting. Without the second, a client that stops sending its body or
// stops reading the answer would hold both connections for the whole exchange limit.
struct ExchangeClock {
    Conn& client;
    Conn& fwd;
    Clock::time_point end;
    Clock::duration idle;

    // Before each read or write: it must make progress within the idle limit.
    void step() {
        auto t = std::min(end, Clock::now() + idle);
        client.setDeadline(t);
        fwd.setDeadline(t);
    }
    // While the site works out its answer, only the exchange's end bounds the wait.
    void awaitSite() { fwd.setDeadline(end); }
};

// Makes the head say how the body will be written. Several Transfer-Encoding lines are one
// list; the parser reads them so, but the serializer reads the first line alone and would
// write a chunked body bare under a head that says chunked. Joined, they agree, unless a
// line is no list at all: false then, and the message cannot be passed on. So is one with
// both a length and codings, whose end a peer may find either way (RFC 9112, section 6.3).
template <bool isRequest, class Body>
bool sameFramingOut(http::parser<isRequest, Body>& p) {
    auto& h = p.get();
    if (h.count(http::field::transfer_encoding) > 0 && h.count(http::field::content_length) > 0) {
        return false;
    }
    if (h.count(http::field::transfer_encoding) > 1) {
        std::string all;
        for (const auto& f : h) {
            if (f.name() == http::field::transfer_encoding) {
                all += all.empty() ? "" : ", ";
                all += f.value();
            }
        }
        h.erase(http::field::transfer_encoding);
        h.set(http::field::transfer_encoding, all);
    }
    return h.chunked() == p.chunked();
}

error_code boundsError(net::ChunkedStatus st) {
    switch (st) {
        case net::ChunkedStatus::tooLong:
            return overBound;
        case net::ChunkedStatus::bad:
            return http::error::bad_chunk;
        default:
            return {};
    }
}

// The reads of a message body, watched when the body is chunked: the parser holds a chunk's
// size line and the trailers whole until they end, so a read that takes either past its
// bound fails before the parser can ask for more.
template <class ReadStream>
class BodyReads {
public:
    using executor_type = typename ReadStream::executor_type;

    BodyReads(ReadStream& inner, net::ChunkedBounds* watch) : r(inner), bounds(watch) {}
    executor_type get_executor() { return r.get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    r.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && bounds != nullptr) {
                    ec = follow(buffers, n);
                }
                self.complete(ec, n);
            },
            token, r);
    }

private:
    template <class MutableBufferSequence>
    error_code follow(const MutableBufferSequence& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            auto k = std::min(n, b.size());
            n -= k;
            if (auto ec = boundsError(
                    bounds->feed(std::string_view(static_cast<const char*>(b.data()), k)))) {
                return ec;
            }
        }
        return {};
    }

    ReadStream& r;
    net::ChunkedBounds* bounds;
};

// Streams one message from a parser whose header has been read (and possibly changed) to
// out, body included. The parser's body is read in pieces through buf, never whole.
template <bool isRequest, class ReadStream, class WriteStream>
asio::awaitable<error_code> relayMessage(ReadStream& in, beast::flat_buffer& inReader,
                                         http::parser<isRequest, http::buffer_body>& p,
                                         WriteStream& out, char* buf, std::size_t bufSize,
                                         ExchangeClock& clock) {
    auto tok = util::useTuple;
    if (!sameFramingOut(p)) {
        co_return http::error::bad_transfer_encoding;
    }
    http::serializer<isRequest, http::buffer_body> sr{p.get()};
    clock.step();
    {
        auto [ec, n] = co_await http::async_write_header(out, sr, tok);
        if (ec) {
            co_return ec;
        }
    }
    // Done with the head alone, the message has no body at all (an answer to HEAD, a 204 or
    // 304, a length of 0), whatever its head says; left to finish it, the serializer would
    // add an empty chunked body that the peer reads as the start of the next message.
    if (p.is_done()) {
        co_return error_code{};
    }
    // The body begins with what the head's read left in the reader; a message without one
    // (above) may have the next message there.
    std::optional<net::ChunkedBounds> bounds;
    if (p.chunked()) {
        bounds.emplace(chunkLineLimit, headerLimit);
        const auto held = inReader.cdata();
        if (auto ec = boundsError(bounds->feed(
                std::string_view(static_cast<const char*>(held.data()), held.size())))) {
            co_return ec;
        }
    }
    BodyReads<ReadStream> bodyIn(in, bounds ? &*bounds : nullptr);
    while (!sr.is_done()) {
        clock.step();
        if (!p.is_done()) {
            p.get().body().data = buf;
            p.get().body().size = bufSize;
            auto [ec, n] = co_await http::async_read(bodyIn, inReader, p, tok);
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                co_return ec;
            }
            p.get().body().size = bufSize - p.get().body().size;
            p.get().body().data = buf;
            p.get().body().more = !p.is_done();
            // The serializer writes any piece it is given as a chunk, and a chunk of size 0
            // is the end of the body: an empty piece goes no further.
            if (p.get().body().size == 0) {
                if (!p.is_done()) {
                    continue;
                }
                p.get().body().data = nullptr;
            }
        } else {
            p.get().body().data = nullptr;
            p.get().body().size = 0;
            p.get().body().more = false;
        }
        clock.step();
        auto [ec, n] = co_await http::async_write(out, sr, tok);
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace

unsigned httpCodeFor(const upstream::UpstreamError& err) {
    return err.Code == upstream::ErrorCode::timeout ? 504 : 502;
}

std::string httpErrText(unsigned code, std::string_view text, std::string_view status) {
    std::string body = "Varnock Connect Helper: ";
    body += text;
    body += "\n";
    std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
    out += http::obsolete_reason(http::int_to_status(code));
    if (!status.empty()) {
        out += "\r\nProxy-Status: ";
        out += status;
    }
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

std::string_view proxyErrorType(const upstream::UpstreamError& err) {
    using upstream::ErrorCode;
    switch (err.Code) {
        case ErrorCode::noUpstream:
        case ErrorCode::auth:
            // What the user must mend is this helper's settings: the proxy, or its login.
            return "proxy_configuration_error";
        case ErrorCode::timeout:
            return "connection_timeout";
        case ErrorCode::unreachable:
            // No lookup, refused or reset is told apart here: the next hop is unavailable.
            return "destination_unavailable";
        case ErrorCode::protocol:
            // The nearest type for a next hop that does not speak its protocol.
            return "http_protocol_error";
        case ErrorCode::target:
            // The upstream's own words for why the destination failed, where it gave them.
            switch (err.SocksReply) {
                case net::socks::repNotAllowed:
                    return "destination_ip_prohibited";
                case net::socks::repNetworkUnreachable:
                    return "destination_ip_unroutable";
                case net::socks::repConnectionRefused:
                    return "connection_refused";
                case ttlExpired:
                    return "connection_timeout";
                default:
                    return "destination_unavailable";
            }
    }
    return "proxy_internal_error";
}

std::string proxyStatus(std::string_view errorType, std::string_view details) {
    std::string out = "VarnockConnectHelper; error=";
    out += errorType;
    out += "; details=\"";
    // A structured-field string: printable ASCII, with quotes and backslashes escaped.
    for (char c : details) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c >= 0x20 && c < 0x7F) {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string proxyAuthRequired(bool keepAlive) {
    std::string_view word = keepAlive ? "keep-alive" : "close";
    std::string out =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"Varnock Connect Helper\", charset=\"UTF-8\"\r\n"
        "Content-Length: 0\r\nProxy-Connection: ";
    out += word;
    out += "\r\nConnection: ";
    out += word;
    out += "\r\n\r\n";
    return out;
}

bool isUpgrade(const http::fields& h) {
    auto up = h.find(http::field::upgrade);
    if (up == h.end() || up->value().empty()) {
        return false;
    }
    auto conn = h.find(http::field::connection);
    if (conn == h.end()) {
        return false;
    }
    std::string v(conn->value());
    for (auto& ch : v) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return v.find("upgrade") != std::string::npos;
}

std::optional<AbsoluteURI> parseAbsoluteURI(std::string_view target) {
    auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    AbsoluteURI u;
    for (std::size_t i = 0; i < colon; ++i) {
        char ch = target[i];
        bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' ||
                             ch == '-' || ch == '.'));
        if (!ok) {
            return std::nullopt;
        }
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    auto rest = target.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        return u;  // no authority: no host
    }
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    u.authority = std::string(authority);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto hash = path.find('#'); hash != std::string_view::npos) {
        path = path.substr(0, hash);
    }
    if (path.empty() || path.front() != '/') {
        u.originForm = "/";
    }
    u.originForm += path;
    return u;
}

bool proxyAuthOK(const Core& px, const http::fields& h) {
    if (!px.keySet()) {
        return true;
    }
    auto it = h.find(http::field::proxy_authorization);
    if (it == h.end()) {
        return false;
    }
    std::string_view v = it->value();
    if (v.size() < 6 || !iequalsPrefix(v, "basic ")) {
        return false;
    }
    auto decoded = util::base64Decode(util::trimSpace(v.substr(6)));
    if (!decoded) {
        return false;
    }
    auto sep = decoded->find(':');
    if (sep == std::string::npos) {
        return false;
    }
    return px.keyOK(std::string_view(*decoded).substr(0, sep),
                    std::string_view(*decoded).substr(sep + 1));
}

namespace {

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// One client connection of the HTTP side, across its requests: the client and its reader,
// the forwarding connection kept while the destination stays the same, and the refusals.
struct HttpSession {
    Core& px;
    ConnPtr client;
    beast::flat_buffer reader;
    ConnPtr fwd;
    std::string fwdDest;
    beast::flat_buffer fwdReader;
    std::uint64_t fwdGeneration = 0;
    int refusals = 0;

    HttpSession(Core& p, ConnPtr c, beast::flat_buffer r)
        : px(p), client(std::move(c)), reader(std::move(r)) {}
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    ~HttpSession() { dropForwarding(); }

    void dropForwarding() {
        if (fwd) {
            fwd->close();
            fwd.reset();
        }
        fwdDest.clear();
        fwdReader.clear();
    }
};

// What a handled request leaves: the next request, the end of the connection, or a tunnel.
struct Outcome {
    bool more = false;
    std::optional<Tunnel> tunnel;
};
const Outcome nextRequest{true, std::nullopt};
const Outcome finished{};
Outcome tunnelOut(ConnPtr client, ConnPtr upstreamSide, std::uint64_t generation) {
    return {false, Tunnel{std::move(client), std::move(upstreamSide), generation}};
}

// Responses go out as a header write and body writes; without no-delay the second one
// waits for the peer's delayed acknowledgement (about 40 ms per exchange).
void noDelay(Conn& conn) {
    if (auto* s = conn.tcpSocket()) {
        boost::system::error_code ignored;
        s->set_option(tcp::no_delay(true), ignored);
    }
}

// No valid login: 407, and the connection stays only for a bodiless request that does not
// ask to close, at most twice. The body is never read, so one with a body always closes.
asio::awaitable<Outcome> refuse(HttpSession& s, RequestParser& p) {
    s.px.denied();
    ++s.refusals;
    const auto& req = p.get();
    bool noBody = req.find(http::field::transfer_encoding) == req.end() &&
                  (!p.content_length() || *p.content_length() == 0);
    bool keep = s.refusals < 3 && req.keep_alive() && noBody;
    auto refusal = proxyAuthRequired(keep);
    co_await writeAll(*s.client, refusal);
    co_return keep ? nextRequest : finished;
}

asio::awaitable<Outcome> connectTunnel(HttpSession& s, const RequestParser& p) {
    auto hp = net::splitHostPort(p.get().target(), 443);
    if (!hp) {
        co_await httpErr(*s.client, 400, "bad CONNECT target");
        co_return finished;
    }
    s.dropForwarding();
    auto r = co_await s.px.dial(Clock::now() + s.px.limits().dial, hp->host, hp->port);
    if (!r) {
        co_await dialFailed(*s.client, r.error());
        co_return finished;
    }
    co_await writeAll(*s.client,
                      "HTTP/1.1 200 Connection Established\r\n"
                      "Proxy-Agent: VarnockConnectHelper\r\n\r\n");
    s.client->clearDeadline();
    // Bytes sent right behind the CONNECT (a TLS greeting) travel first.
    co_return tunnelOut(net::withBuffered(s.client, std::move(s.reader)), std::move(r->conn),
                        r->generation);
}

// Whether an idle connection can take a request: the far side has neither closed it nor
// sent anything unasked. Sites close idle connections whenever they like; finding out only
// after the request went out would cost the user an error page for a site never asked.
bool idleAndOpen(Conn& c) {
    auto* sock = c.tcpSocket();
    if (sock == nullptr) {
        return true;
    }
    // One peek that does not wait; switching the socket to non-blocking and back for it cost
    // three more system calls a request, and one more for the next read.
    return net::socketQuiet(*sock);
}

// A forwarding connection to dest: the open one when it goes there, else a new dial.
// False after answering the client with the dial's failure.
asio::awaitable<bool> forwardingTo(HttpSession& s, const net::HostPort& hp) {
    auto dest = net::joinHostPort(hp.host, hp.port);
    if (s.fwd && s.fwdDest == dest && s.px.isCurrent(s.fwdGeneration) && s.fwdReader.size() == 0 &&
        idleAndOpen(*s.fwd)) {
        co_return true;
    }
    s.dropForwarding();
    auto r = co_await s.px.dial(Clock::now() + s.px.limits().dial, hp.host, hp.port);
    if (!r) {
        co_await dialFailed(*s.client, r.error());
        co_return false;
    }
    s.fwd = std::move(r->conn);
    s.fwdDest = dest;
    s.fwdGeneration = r->generation;
    noDelay(*s.fwd);
    co_return true;
}

// Writes a message's head and nothing else. Written whole, a head that says chunked would
// get an empty chunked body from the serializer, though a 1xx answer has none: what follows
// a 101 is the tunnel's.
template <bool isRequest, class Stream>
asio::awaitable<std::tuple<error_code, std::size_t>> writeHead(
    Stream& out, http::message<isRequest, http::empty_body>& m) {
    http::serializer<isRequest, http::empty_body> sr{m};
    co_return co_await http::async_write_header(out, sr, util::useTuple);
}

// The final response's header after passing interim ones (1xx but 101) to the client;
// false after answering the client when none could be read.
asio::awaitable<bool> readFinalResponse(HttpSession& s, std::optional<ResponseParser>& rp,
                                        bool head, ExchangeClock& clock) {
    for (;;) {
        clock.awaitSite();
        rp.emplace();
        rp->header_limit(headerLimit);
        rp->body_limit(boost::none);
        if (head) {
            rp->skip(true);
        }
        auto [ec, n] = co_await http::async_read_header(*s.fwd, s.fwdReader, *rp, util::useTuple);
        if (ec) {
            co_await httpErr(*s.client, 502, badAnswer,
                             proxyStatus(answerErrorType(ec), badAnswer));
            co_return false;
        }
        auto status = rp->get().result_int();
        if (status < 100 || status > 199 || status == 101) {
            if (!sameFramingOut(*rp)) {
                co_await httpErr(*s.client, 502, badAnswer,
                                 proxyStatus("http_protocol_error", badAnswer));
                co_return false;
            }
            co_return true;
        }
        http::response<http::empty_body> interim{rp->get().base()};
        clock.step();
        auto [wec, wn] = co_await writeHead(*s.client, interim);
        if (wec) {
            co_return false;
        }
    }
}

// The site switched protocols: the forwarding connection becomes the tunnel, with the
// answer's head passed on as it came (its Connection and Upgrade are the client's to read)
// and whatever the site sent behind it travelling first.
asio::awaitable<Outcome> switchProtocols(HttpSession& s, ResponseParser& rp, ExchangeClock& clock) {
    http::response<http::empty_body> head{rp.get().base()};
    CountWriter toClient(*s.client, s.px.traffic()->BytesDown);
    clock.step();
    auto [ec, n] = co_await writeHead(toClient, head);
    if (ec) {
        co_return finished;
    }
    s.client->clearDeadline();
    s.fwd->clearDeadline();
    auto upSide = net::withBuffered(std::move(s.fwd), std::move(s.fwdReader));
    s.fwdDest.clear();
    co_return tunnelOut(net::withBuffered(s.client, std::move(s.reader)), std::move(upSide),
                        s.fwdGeneration);
}

// One forwarded exchange: the request (body streamed) to the site, the answer back. An
// upgrade goes as it is, but for the proxy's own headers, and becomes a tunnel only when
// the site switches protocols; any other answer to it is passed on like every answer, and
// the connection goes on (or ends) as that answer says.
asio::awaitable<Outcome> exchange(HttpSession& s, RequestParser& p, bool upgrading) {
    auto& req = p.get();
    bool keepAlive = req.keep_alive() && req.version() >= 11;
    if (upgrading) {
        req.erase(http::field::proxy_authorization);
        req.erase("Proxy-Connection");
    } else {
        removeHopByHop(req);
        if (!keepAlive) {
            req.set(http::field::connection, "close");
        }
    }
    ExchangeClock clock{*s.client, *s.fwd, Clock::now() + s.px.limits().exchange,
                        s.px.limits().idle};

    auto buf = BufferPool::take();
    {
        CountWriter toSite(*s.fwd, s.px.traffic()->BytesUp);
        auto ec = co_await relayMessage<true>(*s.client, s.reader, p, toSite, buf.get(),
                                              relayBufferSize, clock);
        if (ec == overBound) {
            co_await httpErr(*s.client, 400, requestTooLong);
        }
        if (ec) {
            co_return finished;
        }
    }

    std::optional<ResponseParser> rp;
    if (!co_await readFinalResponse(s, rp, req.method() == http::verb::head, clock)) {
        co_return finished;
    }
    if (upgrading && rp->get().result() == http::status::switching_protocols) {
        auto out = co_await switchProtocols(s, *rp, clock);
        co_return out;
    }
    auto& res = rp->get();
    bool closeAfter = !rp->keep_alive() || !keepAlive;
    removeHopByHop(res);
    if (closeAfter) {
        res.set(http::field::connection, "close");
    }
    {
        // Over a bound here, the answer's head has gone out already: the client sees the
        // answer cut short, as when the site breaks off.
        CountWriter toClient(*s.client, s.px.traffic()->BytesDown);
        auto ec = co_await relayMessage<false>(*s.fwd, s.fwdReader, *rp, toClient, buf.get(),
                                               relayBufferSize, clock);
        if (ec || closeAfter) {
            co_return finished;
        }
    }
    s.fwd->clearDeadline();
    s.client->setDeadline(Clock::now() + s.px.limits().idle);
    co_return nextRequest;
}

// A body whose end two headers tell, or whose last transfer coding is not chunked, cannot
// be found without guessing, and a guess that differs from the site's lets one request hide
// inside another (RFC 9112, section 6.3).
bool ambiguousFraming(const http::fields& h) {
    std::string_view last;
    for (const auto& f : h) {
        if (f.name() != http::field::transfer_encoding) {
            continue;
        }
        for (auto coding : http::token_list(f.value())) {
            last = coding;
        }
        if (last.empty()) {
            return true;
        }
    }
    if (last.empty()) {
        return false;
    }
    return h.count(http::field::content_length) > 0 || !beast::iequals(last, "chunked");
}

// The parser's own refusals of a body length told twice or told two ways.
bool isFramingError(const error_code& ec) {
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
}

// A request in absolute form: forwarded over the kept connection, or upgraded to a tunnel.
asio::awaitable<Outcome> forward(HttpSession& s, RequestParser& p) {
    auto& req = p.get();
    if (ambiguousFraming(req)) {
        co_await httpErr(*s.client, 400, "ambiguous request framing");
        co_return finished;
    }
    auto uri = parseAbsoluteURI(req.target());
    if (!uri || uri->scheme != "http" || uri->authority.empty()) {
        co_await httpErr(*s.client, 400, "this is a local proxy, not a web server");
        co_return finished;
    }
    auto hp = net::splitHostPort(uri->authority, 80);
    if (!hp) {
        co_await httpErr(*s.client, 400, "bad target");
        co_return finished;
    }
    if (!co_await forwardingTo(s, *hp)) {
        co_return finished;
    }
    s.client->clearDeadline();

    req.target(uri->originForm);
    // The authority in the request line names the site; any Host header must agree.
    req.set(http::field::host, uri->authority);
    auto out = co_await exchange(s, p, isUpgrade(req));
    co_return out;
}

}  // namespace

asio::awaitable<std::optional<Tunnel>> serveHTTP(Core& px, ConnPtr client,
                                                 beast::flat_buffer reader) {
    HttpSession s(px, std::move(client), std::move(reader));
    noDelay(*s.client);
    for (;;) {
        RequestParser p;
        p.header_limit(headerLimit);
        p.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(*s.client, s.reader, p, util::useTuple);
        if (isFramingError(ec)) {
            co_await httpErr(*s.client, 400, "ambiguous request framing");
        } else if (ec == overBound) {
            co_await httpErr(*s.client, 400, requestTooLong);
        }
        if (ec) {
            co_return std::nullopt;
        }
        Outcome out;
        if (!proxyAuthOK(px, p.get())) {
            out = co_await refuse(s, p);
        } else {
            px.loggedIn(*s.client);
            if (p.get().method_string() == "CONNECT") {
                out = co_await connectTunnel(s, p);
            } else {
                out = co_await forward(s, p);
            }
        }
        if (!out.more) {
            co_return std::move(out.tunnel);
        }
    }
}

}  // namespace vkch::localproxy
