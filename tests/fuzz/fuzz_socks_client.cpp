// The SOCKS5 client's side of the wire: an upstream's replies to the step-by-step and the
// pipelined handshakes, played from memory, and the address parser on its own. Neither
// handshake may read past the replies (the bound address included), so after success the
// connection carries only what the upstream sent behind them.

#include "fuzz_support.hpp"
#include "net/host_port.hpp"
#include "net/socks_wire.hpp"
#include "upstream/handshake.hpp"

namespace vkch::fuzz {
namespace {

namespace socks = net::socks;
using util::ParseStatus;

void addressCodec(std::string_view b) {
    auto p = net::parseSocksAddr(b);
    if (p.status == ParseStatus::needMore) {
        check(p.used > b.size(), "needMore asks for no more than it holds");
        return;
    }
    if (p.status == ParseStatus::bad) {
        check(p.used == 1, "bad looks past the type byte");
        return;
    }
    check(p.used <= b.size() && p.used >= 4, "address length");
    check(p.addr.Port >= 0 && p.addr.Port <= 65535, "port range");
    for (std::size_t i = 0; i < p.used; ++i) {
        auto cut = net::parseSocksAddr(b.substr(0, i));
        check(cut.status == ParseStatus::needMore && cut.used > i, "a cut address is not short");
    }
    // IP literals come back as text; encoded again they give the same host and port. (A name
    // that spells an IP literal is sent as the literal, which may print differently.)
    if (b[0] == 3 && net::isIPLiteral(p.addr.Host)) {
        return;
    }
    auto again = net::parseSocksAddr(net::encodeSocksAddr(p.addr.Host, p.addr.Port));
    check(again.status == ParseStatus::done && again.addr == p.addr,
          "address does not encode back");
}

struct Handshake {
    bool pipelined = false;
    upstream::Upstream u;
    std::uint8_t cmd = socks::cmdConnect;
    std::string host;
    std::uint16_t port = 443;
};

asio::awaitable<void> shake(Handshake h, std::shared_ptr<ScriptConn> c, std::string replies) {
    const upstream::Ask ask{h.cmd, h.host, h.port};
    auto steps = upstream::stepsFor(h.u, upstream::Stage::connected, upstream::Stage::open, ask,
                                    h.pipelined);
    check(steps.has_value(), "a SOCKS5 handshake always has its steps");
    auto r = co_await upstream::shakeHands(c, *steps, h.pipelined);
    const bool ok = r.result.has_value();
    check(!ok || r.fault == upstream::PipelineFault::none, "a success that points at pipelining");
    if (ok) {
        check(r.result->bound.Port >= 0 && r.result->bound.Port <= 65535, "bound port range");
        // What the upstream sent behind its replies is the tunnel's; none of it was taken.
        check(c->readCount <= replies.size(), "read more than was sent");
        std::string tail = replies.substr(c->readCount);
        std::string got;
        std::array<char, 512> b;
        for (;;) {
            auto [ec, n] = co_await c->async_read_some(asio::buffer(b), util::useTuple);
            got.append(b.data(), n);
            if (ec) {
                break;
            }
        }
        check(got == tail, "tunnel bytes lost behind the replies");
    }
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    FuzzedDataProvider fdp(data, size);
    Handshake h;
    h.pipelined = fdp.ConsumeBool();
    h.u.Type = "socks5";
    h.u.Host = "proxy.example";
    h.u.Port = 1080;
    if (fdp.ConsumeBool()) {
        h.u.Username = fdp.ConsumeRandomLengthString(300);
        h.u.Password = fdp.ConsumeRandomLengthString(300);
    }
    h.cmd = fdp.ConsumeBool() ? socks::cmdConnect : socks::cmdUdpAssociate;
    h.host = fdp.ConsumeRandomLengthString(300);
    h.port = fdp.ConsumeIntegral<std::uint16_t>();
    const std::string replies = fdp.ConsumeRemainingBytesAsString();

    addressCodec(replies);
    FuzzedDataProvider cuts(data, std::min<std::size_t>(size, 16));
    auto c = std::make_shared<ScriptConn>(ioc().get_executor(), chunked(cuts, replies));
    run(shake(std::move(h), c, replies));
    return 0;
}
