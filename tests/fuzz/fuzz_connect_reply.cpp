// The CONNECT client's reading of an HTTP proxy's reply, played from memory in pieces. On
// success the tunnel must start exactly after the reply's head: nothing of the site's
// first bytes is lost, and nothing of the head is passed on.

#include "fuzz_support.hpp"
#include "upstream/handshake.hpp"

namespace vkch::fuzz {
namespace {

asio::awaitable<void> connect(std::string reply, std::deque<std::string> pieces) {
    auto c = std::make_shared<ScriptConn>(ioc().get_executor(), std::move(pieces));
    upstream::Upstream u;
    u.Type = "http";
    u.Kind = upstream::ProxyKind::http;
    u.Host = "proxy.example";
    u.Port = 3128;
    u.Username = "user";
    u.Password = "pass";
    const upstream::Ask ask{net::socks::cmdConnect, "example.com", 443};
    auto steps =
        upstream::stepsFor(u, upstream::Stage::connected, upstream::Stage::open, ask, false);
    auto shaken = co_await upstream::shakeHands(c, *steps, false);
    check(c->written.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"), "request line");
    if (!shaken.result) {
        co_return;
    }
    auto r = &shaken.result->conn;
    check(*r != nullptr, "success without a connection");
    std::string tunnel;
    std::array<char, 700> b;
    for (;;) {
        auto [ec, n] = co_await (*r)->async_read_some(asio::buffer(b), util::useTuple);
        tunnel.append(b.data(), n);
        if (ec) {
            break;
        }
    }
    check(reply.size() >= tunnel.size() &&
              reply.compare(reply.size() - tunnel.size(), std::string::npos, tunnel) == 0,
          "tunnel bytes are not the reply's tail");
    std::string_view head(reply.data(), reply.size() - tunnel.size());
    check(head.ends_with("\r\n\r\n"), "tunnel does not start right after the head");
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    std::string reply(reinterpret_cast<const char*>(data), size);
    std::deque<std::string> pieces;
    const std::size_t every = size % 4 == 0 ? SIZE_MAX : 1 + size % 23;
    for (std::size_t at = 0; at < reply.size(); at += every) {
        pieces.push_back(reply.substr(at, every));
    }
    run(connect(reply, std::move(pieces)));
    return 0;
}
