#include "upstream/connect_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "net/host_port.hpp"
#include "util/base64.hpp"
#include "util/task.hpp"
#include "util/version.hpp"

namespace vkch::upstream {
namespace {

namespace beast = boost::beast;

// Proxies may send long headers (cookies, Via chains); the limit only stops a peer that
// never ends its header from growing the buffer without bound.
constexpr std::size_t replyHeaderLimit = 64 * 1024;

}  // namespace

// The target goes into the request line and a header as text.
bool safeTargetHost(std::string_view host) {
    for (char ch : host) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string proxyAuthorization(const Upstream& u) {
    if (u.Username.empty()) {
        return {};
    }
    return "Basic " + util::base64Encode(u.Username + ":" + u.Password);
}

std::optional<UpstreamError> connectReplyError(unsigned status) {
    if (status == 407) {
        return upstreamError(Failure::httpBadLogin);
    }
    if (status >= 200 && status <= 299) {
        return std::nullopt;
    }
    return httpTargetError(status);
}

std::string connectRequest(const Upstream& u, std::string_view host, std::uint16_t port) {
    std::string target = net::joinHostPort(host, port);
    std::string req;
    req.reserve(160 + u.Username.size() * 2 + u.Password.size() * 2);
    req += "CONNECT " + target + " HTTP/1.1\r\n";
    req += "Host: " + target + "\r\n";
    if (!u.Username.empty()) {
        req += "Proxy-Authorization: " + proxyAuthorization(u) + "\r\n";
    }
    req += "User-Agent: VarnockConnectHelper/";
    req += vkch::version;
    req += "\r\n\r\n";
    return req;
}

asio::awaitable<Result<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string host,
                                             std::uint16_t port) {
    if (!safeTargetHost(host)) {
        co_return upstreamError(Failure::invalidTarget);
    }
    std::string req = connectRequest(u, host, port);
    auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(req), util::useTuple);
    if (wec) {
        co_return upstreamError(Failure::upstreamClosed);
    }

    beast::flat_buffer buf(replyHeaderLimit);
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.header_limit(replyHeaderLimit);
    // A reply to CONNECT has no body: a 2xx is followed directly by tunnel bytes.
    parser.skip(true);
    auto [rec, rn] = co_await beast::http::async_read_header(*c, buf, parser, util::useTuple);
    if (rec || !parser.is_header_done()) {
        co_return upstreamError(Failure::notHttpProxy);
    }
    if (auto err = connectReplyError(parser.get().result_int())) {
        co_return *err;
    }
    co_return net::withBuffered(std::move(c), std::move(buf));
}

}  // namespace vkch::upstream
