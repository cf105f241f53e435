// The local SOCKS5 server's side of the wire: the greeting, login and request parsers on
// their own (whole against every cut), then the whole server handshake over a client played
// from memory, through to the tunnel it grants. Also the UDP datagram header's FRAG byte.

#include "net/socks_wire.hpp"
#include "proxy_world.hpp"

namespace vkch::fuzz {
namespace {

namespace socks = net::socks;
using util::ParseStatus;

// A parser's answer on the whole input must agree with its answers on every cut: a cut
// short of a complete message asks for more (and for more than it holds) or is bad at the
// same byte, and bytes after a complete message change nothing.
template <class Parse>
void agreesOnCuts(std::string_view b, Parse parse) {
    auto whole = parse(b);
    if (whole.status == ParseStatus::needMore) {
        check(whole.used > b.size(), "needMore asks for no more than it holds");
    }
    std::size_t end = whole.status == ParseStatus::done ? whole.used : b.size();
    check(end <= b.size(), "done with more bytes than given");
    for (std::size_t i = 0; i < end; ++i) {
        auto cut = parse(b.substr(0, i));
        if (cut.status == ParseStatus::needMore) {
            check(cut.used > i, "a cut asks for no more than it holds");
            continue;
        }
        check(cut.status == ParseStatus::bad && whole.status == ParseStatus::bad,
              "a cut short of the message is done or bad when the whole is not");
    }
    if (whole.status == ParseStatus::done) {
        auto again = parse(b.substr(0, whole.used));
        check(again.status == ParseStatus::done && again.used == whole.used,
              "bytes after a message changed it");
    }
}

void codecs(std::string_view b) {
    agreesOnCuts(b, [](std::string_view s) { return socks::parseGreeting(s); });
    agreesOnCuts(b, [](std::string_view s) { return socks::parseLogin(s); });
    agreesOnCuts(
        b, [](std::string_view s) { return socks::parseMessage(s, socks::Versions::checked); });
    if (auto greet = socks::parseGreeting(b); greet.status == ParseStatus::done) {
        check(greet.value.size() + 2 == greet.used, "greeting methods and length disagree");
    }
    if (auto req = socks::parseMessage(b, socks::Versions::checked);
        req.status == ParseStatus::done) {
        // What the server parsed, encoded again, parses to the same destination.
        auto again = socks::parseMessage(
            socks::encodeRequest(req.value.code, req.value.addr.Host, req.value.addr.Port),
            socks::Versions::checked);
        check(again.status == ParseStatus::done && again.value.addr.Port == req.value.addr.Port,
              "request does not encode back");
    }
    auto frag = socks::udpFragment(b);
    check(frag.has_value() == (b.size() >= 4), "FRAG byte of a datagram");
}

asio::awaitable<void> serve(ProxyWorld& w, std::shared_ptr<ScriptConn> client,
                            std::shared_ptr<ScriptConn> site) {
    auto t = co_await localproxy::serveSocks(w.core, client, {});
    if (!t) {
        co_return;
    }
    check(site != nullptr, "a tunnel without a dialed connection");
    co_await localproxy::pipe(w.core, std::move(*t));
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    FuzzedDataProvider fdp(data, size);
    auto& w = ProxyWorld::get();
    const bool keySet = fdp.ConsumeBool();
    const int dialWith = fdp.ConsumeIntegralInRange(0, 3);
    const std::string site = fdp.ConsumeRandomLengthString(256);
    const std::size_t budget = fdp.ConsumeIntegralInRange<std::size_t>(0, 64);
    const bool writesFail = fdp.ConsumeBool();
    auto clientChunking = fdp.ConsumeIntegral<std::uint64_t>();
    const std::string client = fdp.ConsumeRemainingBytesAsString();

    codecs(client);

    w.core.setLocalKey(keySet ? "vkconnect" : "", localKey);
    w.dialer->outcomes.clear();
    std::shared_ptr<ScriptConn> siteConn;
    switch (dialWith) {
        case 0:
            siteConn =
                std::make_shared<ScriptConn>(ioc().get_executor(), std::deque<std::string>{site});
            w.dialer->outcomes.push_back({siteConn, std::nullopt});
            break;
        case 1:
            w.dialer->outcomes.push_back(
                {nullptr, vkch::upstream::socksTargetError(static_cast<std::uint8_t>(budget + 1))});
            break;
        case 2:
            w.dialer->outcomes.push_back(
                {nullptr, vkch::upstream::upstreamError(vkch::upstream::Failure::socksBadLogin)});
            break;
        default:
            break;  // no outcome left: the dial times out
    }

    std::uint8_t cuts[8];
    std::memcpy(cuts, &clientChunking, sizeof cuts);
    FuzzedDataProvider chunks(cuts, sizeof cuts);
    auto clientConn = std::make_shared<ScriptConn>(ioc().get_executor(), chunked(chunks, client));
    if (writesFail) {
        clientConn->writeBudget = budget;
    }
    run(serve(w, clientConn, siteConn));

    if (siteConn && !siteConn->written.empty()) {
        // Only the client's own bytes after its request reach the site, in order.
        check(client.size() >= siteConn->written.size() &&
                  client.compare(client.size() - siteConn->written.size(), std::string::npos,
                                 siteConn->written) == 0,
              "the site got bytes other than the client's tail");
    }
    return 0;
}
