// The HTTP front end: a client's bytes (request heads, bodies, pipelined requests) through
// Beast's parser and our own handling (login, CONNECT, absolute targets, framing checks,
// forwarding with keep-alive, upgrades), with the sites' answers played from memory.
//
// Input: the client's bytes, then up to three sites' bytes, each section after a line
// "~~~" ("\n~~~\n"). A site section starting with "!" makes that dial fail. What a site
// receives must be either the client's own tail (a tunnel) or requests that parse cleanly
// one after the other and carry none of the proxy's own headers; what the client receives
// must parse as answers to its requests.

#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/chunked.hpp"
#include "net/host_port.hpp"
#include "proxy_world.hpp"
#include "upstream/upstream.hpp"

namespace vkch::fuzz {
namespace {

namespace http = boost::beast::http;

std::vector<std::string_view> sections(std::string_view in) {
    constexpr std::string_view sep = "\n~~~\n";
    std::vector<std::string_view> out;
    for (;;) {
        auto at = in.find(sep);
        if (at == std::string_view::npos || out.size() == 3) {
            out.push_back(in);
            return out;
        }
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + sep.size());
    }
}

std::deque<std::string> cut(std::string_view bytes, std::size_t every) {
    std::deque<std::string> out;
    while (!bytes.empty()) {
        auto n = std::min(every, bytes.size());
        out.emplace_back(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

bool isSuffix(std::string_view whole, std::string_view tail) {
    return whole.size() >= tail.size() && whole.substr(whole.size() - tail.size()) == tail;
}

// The requests a site received, parsed one after another as a strict server would. An
// upgrade's head is the proxy's own; what follows it is the client's, passed on unread (and
// perhaps cut short when the tunnel ends).
void forwardedRequestsParse(std::string_view got, std::string_view client) {
    while (!got.empty()) {
        http::request_parser<http::dynamic_body> p;
        p.header_limit(1 << 20);
        p.body_limit(boost::none);
        boost::system::error_code ec;
        // Not eager: the first put stops at the end of the head.
        std::size_t used = p.put(boost::asio::buffer(got.data(), got.size()), ec);
        // A head goes out in one write, so a site never holds part of one.
        check(ec != http::error::need_more && p.is_header_done(),
              "a site got part of a request head");
        check(!ec, "a site got a request head it cannot parse");
        const auto& req = p.get();
        check(req.find(http::field::proxy_authorization) == req.end(),
              "the local login went to a site");
        check(req.find("Proxy-Connection") == req.end(), "a proxy header went to a site");
        check(req.target().starts_with("/"), "a site got a target not in origin form");
        if (req.method() != http::verb::connect && req.find(http::field::upgrade) != req.end()) {
            check(client.find(got.substr(used)) != std::string_view::npos,
                  "what followed an upgrade's head is not the client's own bytes");
            return;
        }
        p.eager(true);
        while (!ec && !p.is_done() && used < got.size()) {
            used += p.put(boost::asio::buffer(got.data() + used, got.size() - used), ec);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
        }
        if (!p.is_done() && !ec && p.need_eof()) {
            p.put_eof(ec);
        }
        check(!ec, "a site got a request it cannot frame");
        if (!p.is_done()) {
            return;  // the client's body ended early; nothing follows it
        }
        got.remove_prefix(used);
    }
}

// What the client received, parsed as a browser would: for each of its requests in turn,
// any interim answers and then one whole answer, without a body when the request was HEAD.
// Checking stops where a tunnel may begin or the connection is to close.
void answersParse(std::string_view sent, std::string_view got) {
    while (!got.empty()) {
        http::request_parser<http::dynamic_body> q;
        q.header_limit(1 << 20);
        q.body_limit(boost::none);
        boost::system::error_code ec;
        std::size_t used = q.put(boost::asio::buffer(sent.data(), sent.size()), ec);
        if (ec || !q.is_header_done()) {
            return;  // the proxy refuses what it cannot read, and closes
        }
        const auto& req = q.get();
        if (req.method() == http::verb::connect || req.find(http::field::upgrade) != req.end()) {
            return;
        }
        q.eager(true);
        while (!ec && !q.is_done() && used < sent.size()) {
            used += q.put(boost::asio::buffer(sent.data() + used, sent.size() - used), ec);
        }
        const bool last = ec || !q.is_done();
        sent.remove_prefix(std::min(used, sent.size()));

        for (;;) {
            http::response_parser<http::dynamic_body> r;
            r.header_limit(1 << 20);
            r.body_limit(boost::none);
            r.skip(req.method() == http::verb::head);
            r.eager(true);
            std::size_t took = 0;
            ec = {};
            while (!ec && !r.is_done() && took < got.size()) {
                took += r.put(boost::asio::buffer(got.data() + took, got.size() - took), ec);
            }
            if (ec == http::error::need_more) {
                ec = {};
            }
            if (!ec && !r.is_done() && r.is_header_done() && r.need_eof()) {
                r.put_eof(ec);
            }
            check(!ec, "a client got an answer it cannot frame");
            if (!r.is_done()) {
                return;  // cut short where the connection ended
            }
            got.remove_prefix(took);
            const auto status = r.get().result_int();
            if (status == 101 || !r.keep_alive()) {
                return;
            }
            if (status >= 200) {
                break;
            }
        }
        if (last) {
            return;
        }
    }
}

// The bounds of a chunked body follow it as Beast's parser does: where the parser finds the
// body's end, so do they, at the same byte, and they find no end the parser does not. (They
// may give up before the parser on a size line the parser will refuse.)
void chunkedBodyEnds(std::string_view body) {
    http::request_parser<http::dynamic_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    const std::string_view head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    p.put(boost::asio::buffer(head.data(), head.size()), ec);
    check(!ec && p.is_header_done() && p.chunked(), "the head of a chunked request");
    p.eager(true);
    std::size_t used = 0;
    while (!ec && !p.is_done() && used < body.size()) {
        used += p.put(boost::asio::buffer(body.data() + used, body.size() - used), ec);
    }
    const bool parserBad = ec && ec != http::error::need_more;

    net::ChunkedBounds bounds(SIZE_MAX, SIZE_MAX);
    std::size_t at = 0;
    auto st = net::ChunkedStatus::more;
    while (st == net::ChunkedStatus::more && at < body.size()) {
        st = bounds.feed(body.substr(at++, 1));
    }
    check(st != net::ChunkedStatus::tooLong, "no bound to outgrow");
    if (p.is_done()) {
        check(st == net::ChunkedStatus::done && at == used, "the body ends where Beast ends it");
    } else if (!parserBad) {
        check(st != net::ChunkedStatus::done, "an end Beast does not find");
    }
}

void pieces(std::string_view s) {
    if (auto hp = net::splitHostPort(s, 80)) {
        check(!hp->host.empty() && hp->port != 0, "split gave an empty host or port 0");
        if (hp->host.find_first_of("[]") == std::string::npos) {
            auto again = net::splitHostPort(net::joinHostPort(hp->host, hp->port), 1);
            check(again && again->host == hp->host && again->port == hp->port,
                  "host and port do not join back");
        }
    }
    // Without an authority there is nothing to forward to, and the rest is not looked at.
    if (auto u = localproxy::parseAbsoluteURI(s); u && !u->authority.empty()) {
        check(u->originForm.starts_with("/") && u->originForm.find('#') == std::string::npos,
              "origin form");
        check(u->authority.find_first_of("/?#@") == std::string::npos, "authority");
    }
}

asio::awaitable<void> serve(ProxyWorld& w, std::shared_ptr<ScriptConn> client) {
    auto t = co_await localproxy::serveHTTP(w.core, client, {});
    if (t) {
        co_await localproxy::pipe(w.core, std::move(*t));
    }
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = sections(in);
    const std::string_view client = parts[0];
    pieces(client.substr(0, 512));
    chunkedBodyEnds(client);

    auto& w = ProxyWorld::get();
    w.dialer->outcomes.clear();
    std::vector<std::shared_ptr<ScriptConn>> sites;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].starts_with("!")) {
            w.dialer->outcomes.push_back(
                {nullptr, vkch::upstream::upstreamError(vkch::upstream::Failure::proxyTimeout)});
            continue;
        }
        auto site =
            std::make_shared<ScriptConn>(ioc().get_executor(), cut(parts[i], 1 + size % 37));
        sites.push_back(site);
        w.dialer->outcomes.push_back({site, std::nullopt});
    }
    const std::size_t every = size % 5 == 0 ? SIZE_MAX : 1 + size % 61;
    auto c = std::make_shared<ScriptConn>(ioc().get_executor(), cut(client, every));
    run(serve(w, c));

    answersParse(client, c->written);
    for (const auto& site : sites) {
        if (!isSuffix(client, site->written)) {
            forwardedRequestsParse(site->written, client);
        }
    }
    return 0;
}
