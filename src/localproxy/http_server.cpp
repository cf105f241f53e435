#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "localproxy/frontends.hpp"
#include "localproxy/proxy.hpp"
#include "util/base64.hpp"

namespace vkch::localproxy {
namespace http = beast::http;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;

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

std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::uint16_t> parsePort(std::string_view p) {
    if (p.empty() || p.size() > 5) {
        return std::nullopt;
    }
    unsigned v = 0;
    for (char ch : p) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v < 1 || v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

asio::awaitable<void> writeAll(Conn& c, std::string_view text) {
    // Write errors are ignored: the connection ends right after, or the next read shows it.
    co_await asio::async_write(c, asio::buffer(text.data(), text.size()),
                               asio::as_tuple(asio::use_awaitable));
}

// Streams one message from a parser whose header has been read (and possibly changed) to
// out, body included. The parser's body is read in pieces through buf, never whole.
template <bool isRequest, class ReadStream, class WriteStream>
asio::awaitable<error_code> relayMessage(ReadStream& in, beast::flat_buffer& inReader,
                                         http::parser<isRequest, http::buffer_body>& p,
                                         WriteStream& out, char* buf, std::size_t bufSize,
                                         bool& readFailed) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    readFailed = false;
    http::serializer<isRequest, http::buffer_body> sr{p.get()};
    {
        auto [ec, n] = co_await http::async_write_header(out, sr, tok);
        if (ec) {
            co_return ec;
        }
    }
    while (!sr.is_done()) {
        if (!p.is_done()) {
            p.get().body().data = buf;
            p.get().body().size = bufSize;
            auto [ec, n] = co_await http::async_read(in, inReader, p, tok);
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                readFailed = true;
                co_return ec;
            }
            p.get().body().size = bufSize - p.get().body().size;
            p.get().body().data = buf;
            p.get().body().more = !p.is_done();
        } else {
            p.get().body().data = nullptr;
            p.get().body().size = 0;
            p.get().body().more = false;
        }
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

std::optional<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort) {
    std::string_view host;
    std::string_view port;
    bool missingPort = false;
    if (!text.empty() && text.front() == '[') {
        auto end = text.find(']');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        if (end + 1 == text.size() || text[end + 1] != ':') {
            missingPort = true;
        } else {
            host = text.substr(1, end - 1);
            port = text.substr(end + 2);
            if (host.find_first_of("[]") != std::string_view::npos ||
                port.find_first_of("[]") != std::string_view::npos) {
                return std::nullopt;
            }
        }
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            missingPort = true;
        } else {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) {
                return std::nullopt;  // an IPv6 address needs brackets
            }
            if (text.find_first_of("[]") != std::string_view::npos) {
                return std::nullopt;
            }
        }
    }
    if (missingPort) {
        std::string_view h = text;
        while (!h.empty() && (h.front() == '[' || h.front() == ']')) {
            h.remove_prefix(1);
        }
        while (!h.empty() && (h.back() == '[' || h.back() == ']')) {
            h.remove_suffix(1);
        }
        if (h.empty()) {
            return std::nullopt;
        }
        return HostPort{std::string(h), defaultPort};
    }
    auto p = parsePort(port);
    if (!p || host.empty()) {
        return std::nullopt;
    }
    return HostPort{std::string(host), *p};
}

unsigned httpCodeFor(const upstream::DialError& err) {
    const auto* ue = upstream::findUpstreamError(err);
    return (ue != nullptr && ue->Code == "timeout") ? 504 : 502;
}

std::string httpErrText(unsigned code, std::string_view text) {
    std::string body = "Varnock Connect Helper: ";
    body += text;
    body += "\n";
    std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
    out += http::obsolete_reason(http::int_to_status(code));
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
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

bool Proxy::proxyAuthOK(const http::fields& h) const {
    if (authUser.empty()) {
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
    auto decoded = util::base64Decode(trimSpace(v.substr(6)));
    if (!decoded) {
        return false;
    }
    auto sep = decoded->find(':');
    if (sep == std::string::npos) {
        return false;
    }
    return keyOK(std::string_view(*decoded).substr(0, sep),
                 std::string_view(*decoded).substr(sep + 1));
}

asio::awaitable<void> Proxy::httpErr(Conn& c, unsigned code, std::string_view text) {
    auto reply = httpErrText(code, text);
    co_await writeAll(c, reply);
}

asio::awaitable<std::optional<Proxy::Tunnel>> Proxy::serveHTTP(ConnPtr client,
                                                               beast::flat_buffer reader) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    ConnPtr fwd;
    std::string fwdDest;
    beast::flat_buffer fwdReader;
    struct Closer {
        ConnPtr& fwd;
        ~Closer() {
            if (fwd) {
                fwd->close();
            }
        }
    } closer{fwd};
    Conn& c = *client;
    int refusals = 0;
    // Responses go out as a header write and body writes; without no-delay the second one
    // waits for the client's delayed acknowledgement (about 40 ms per exchange).
    auto noDelay = [](Conn& conn) {
        if (auto* s = conn.tcpSocket()) {
            boost::system::error_code ignored;
            s->set_option(tcp::no_delay(true), ignored);
        }
    };
    noDelay(c);

    auto dropForwarding = [&] {
        if (fwd) {
            fwd->close();
            fwd.reset();
        }
        fwdDest.clear();
        fwdReader.clear();
    };

    for (;;) {
        http::request_parser<http::buffer_body> p;
        p.header_limit(headerLimit);
        p.body_limit(boost::none);
        {
            auto [ec, n] = co_await http::async_read_header(c, reader, p, tok);
            if (ec) {
                co_return std::nullopt;
            }
        }
        auto& req = p.get();

        if (!proxyAuthOK(req)) {
            denied();
            ++refusals;
            bool noBody = req.find(http::field::transfer_encoding) == req.end() &&
                          (!p.content_length() || *p.content_length() == 0);
            bool keep = refusals < 3 && req.keep_alive() && noBody;
            auto refusal = proxyAuthRequired(keep);
            co_await writeAll(c, refusal);
            if (!keep) {
                co_return std::nullopt;
            }
            continue;
        }

        if (req.method_string() == "CONNECT") {
            auto hp = splitHostPort(req.target(), 443);
            if (!hp) {
                co_await httpErr(c, 400, "bad CONNECT target");
                co_return std::nullopt;
            }
            dropForwarding();
            auto r = co_await dial(Clock::now() + limits.dial, hp->host, hp->port);
            if (r.err) {
                const upstream::DialError err{*r.err};
                auto code = httpCodeFor(err);
                co_await httpErr(c, code, "upstream failed");
                co_return std::nullopt;
            }
            co_await writeAll(c,
                              "HTTP/1.1 200 Connection Established\r\n"
                              "Proxy-Agent: VarnockConnectHelper\r\n\r\n");
            c.clearDeadline();
            // Bytes sent right behind the CONNECT (a TLS greeting) travel first.
            co_return tunnelOf(upstream::withBuffered(client, std::move(reader)),
                               std::move(r.conn));
        }

        auto uri = parseAbsoluteURI(req.target());
        if (!uri || uri->scheme != "http" || uri->authority.empty()) {
            co_await httpErr(c, 400, "this is a local proxy, not a web server");
            co_return std::nullopt;
        }
        auto hp = splitHostPort(uri->authority, 80);
        if (!hp) {
            co_await httpErr(c, 400, "bad target");
            co_return std::nullopt;
        }
        auto dest = upstream::joinHostPort(hp->host, hp->port);
        if (!fwd || fwdDest != dest) {
            dropForwarding();
            auto r = co_await dial(Clock::now() + limits.dial, hp->host, hp->port);
            if (r.err) {
                const upstream::DialError err{*r.err};
                auto code = httpCodeFor(err);
                co_await httpErr(c, code, "upstream failed");
                co_return std::nullopt;
            }
            fwd = std::move(r.conn);
            fwdDest = dest;
            noDelay(*fwd);
        }
        c.clearDeadline();

        req.target(uri->originForm);
        // The authority in the request line names the site; any Host header must agree.
        req.set(http::field::host, uri->authority);

        if (isUpgrade(req)) {
            req.erase(http::field::proxy_authorization);
            req.erase("Proxy-Connection");
            http::request<http::empty_body> out{req.base()};
            auto [ec, n] = co_await http::async_write(*fwd, out, tok);
            if (ec) {
                co_return std::nullopt;
            }
            // The forwarding connection becomes the tunnel; an answer already read ahead
            // travels first.
            auto upSide = upstream::withBuffered(std::move(fwd), std::move(fwdReader));
            co_return tunnelOf(upstream::withBuffered(client, std::move(reader)),
                               std::move(upSide));
        }

        bool keepAlive = req.keep_alive() && req.version() >= 11;
        removeHopByHop(req);
        if (!keepAlive) {
            req.set(http::field::connection, "close");
        }
        fwd->setDeadline(Clock::now() + limits.exchange);

        auto buf = BufferPool::take();
        {
            CountWriter toSite(*fwd, BytesUp);
            bool readFailed = false;
            auto ec = co_await relayMessage<true>(c, reader, p, toSite, buf.get(), relayBufferSize,
                                                  readFailed);
            if (ec) {
                co_return std::nullopt;
            }
        }

        // Interim answers go to the client as they come; the final one is relayed whole.
        std::optional<http::response_parser<http::buffer_body>> rp;
        for (;;) {
            rp.emplace();
            rp->header_limit(headerLimit);
            rp->body_limit(boost::none);
            if (req.method() == http::verb::head) {
                rp->skip(true);
            }
            auto [ec, n] = co_await http::async_read_header(*fwd, fwdReader, *rp, tok);
            if (ec) {
                co_await httpErr(c, 502, "bad answer from the site");
                co_return std::nullopt;
            }
            auto status = rp->get().result_int();
            if (status < 100 || status > 199 || status == 101) {
                break;
            }
            http::response<http::empty_body> interim{rp->get().base()};
            auto [wec, wn] = co_await http::async_write(c, interim, tok);
            if (wec) {
                co_return std::nullopt;
            }
        }

        auto& res = rp->get();
        bool closeAfter = !rp->keep_alive() || !keepAlive;
        removeHopByHop(res);
        if (closeAfter) {
            res.set(http::field::connection, "close");
        }
        bool readFailed = false;
        error_code ec;
        {
            CountWriter toClient(c, BytesDown);
            ec = co_await relayMessage<false>(*fwd, fwdReader, *rp, toClient, buf.get(),
                                              relayBufferSize, readFailed);
        }
        if (ec || closeAfter) {
            co_return std::nullopt;
        }
        fwd->clearDeadline();
        c.setDeadline(Clock::now() + limits.idle);
    }
}

}  // namespace vkch::localproxy
