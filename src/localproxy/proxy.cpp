/*
 * Opens the loopback listener, turns the proxy's counters and history into JSON, and words the
 * kind of upstream in use. ListenProxy binds the socket first and then hands it, with the dialer
 * and the limits, to a new Core. The public methods of Proxy hold no state of their own: they
 * forward to that Core or derive their answer from what it returns.
 */
#include "localproxy/proxy.hpp"

#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "localproxy/core.hpp"
#include "net/listen.hpp"
#include "upstream/errors.hpp"

namespace vkch::localproxy {
namespace {

// Each step runs only while ec is clear, so the first failure is the one reported. On failure the
// acceptor comes back closed, so callers must look at ec before using it.
tcp::acceptor listenLoopback(asio::io_context& ioc, std::uint16_t port,
                             boost::system::error_code& ec) {
    tcp::acceptor a(ioc);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    a.open(ep.protocol(), ec);
    if (ec) {
        return a;
    }
    // A helper restarted right after one with open browser connections keeps the port.
    net::reuseButExclusive(a, ec);
    if (!ec) {
        a.bind(ep, ec);
    }
    if (!ec) {
        a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        // Closing writes to its own error code, so that it cannot overwrite the reason in ec.
        boost::system::error_code ignored;
        a.close(ignored);
    }
    return a;
}

}  // namespace

// The hint is worked out here from the stored code text; a text that maps to no code, gives an
// empty string, not null.
nlohmann::json statsToJson(const Stats& s) {
    auto code = upstream::codeFromText(s.LastErrCode);
    auto advice = code ? upstream::hint(*code) : std::string_view{};
    return nlohmann::json{
        {"active", s.Active},         {"total", s.Total},
        {"failed", s.Failed},         {"bytesUp", s.BytesUp},
        {"bytesDown", s.BytesDown},   {"lastOk", s.LastOK},
        {"lastErrorAt", s.LastErrAt}, {"lastErrorCode", s.LastErrCode},
        {"lastError", s.LastErrMsg},  {"lastErrorHint", advice},
        {"authDenied", s.AuthDenied},
    };
}

nlohmann::json historyToJson(const HistoryView& h) {
    auto failures = nlohmann::json::array();
    for (const auto& f : h.failures) {
        failures.push_back({{"code", upstream::codeText(f.code)},
                            {"error", f.message},
                            {"hint", upstream::hint(f.code)},
                            {"count", f.count},
                            {"lastAt", f.lastAt}});
    }
    // The median starts as null and becomes a number only when there is one: 1500 microseconds
    // turn into 1.5.
    nlohmann::json wait = {{"medianMs", nullptr}, {"count", h.waits}, {"spanSec", h.waitSpan}};
    if (h.waitMedianMicros) {
        wait["medianMs"] = static_cast<double>(*h.waitMedianMicros) / 1000.0;
    }
    return nlohmann::json{
        {"stepMs", 1000},          {"spanSec", h.span},        {"end", h.end},
        {"bytesUp", h.bytesUp},    {"bytesDown", h.bytesDown}, {"open", h.open},
        {"opened", h.opened},      {"failed", h.failed},       {"failures", std::move(failures)},
        {"wait", std::move(wait)},
    };
}

// Any failure on the preferred port, not just a taken one, leads to a second try on port 0, which
// lets the system choose. When that works ec is clear again, so a caller learns of the change only
// from Port().
std::unique_ptr<Proxy> Proxy::ListenProxy(asio::io_context& ioc, std::uint16_t preferredPort,
                                          std::shared_ptr<upstream::Dialer> dialer,
                                          boost::system::error_code& ec, Limits limits) {
    ec.clear();
    auto ln = listenLoopback(ioc, preferredPort, ec);
    if (ec) {
        ec.clear();
        ln = listenLoopback(ioc, 0, ec);
        if (ec) {
            return nullptr;
        }
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Proxy>(
        new Proxy(std::make_unique<Core>(ioc, std::move(ln), std::move(dialer), limits)));
}

Proxy::Proxy(std::unique_ptr<Core> c) : inner(std::move(c)) {}
// Defined here because the header only declares Core, and unique_ptr needs the complete type to
// delete it.
Proxy::~Proxy() = default;

asio::awaitable<void> Proxy::Serve() { return inner->serve(); }
void Proxy::Close() { inner->close(); }

void Proxy::SetLocalKey(std::string user, std::string pass) {
    inner->setLocalKey(std::move(user), std::move(pass));
}

Proxy::Login Proxy::LocalLogin() const { return inner->localLogin(); }

std::optional<upstream::Upstream> Proxy::Upstream() const { return inner->current().up; }
bool Proxy::SetUpstream(std::optional<upstream::Upstream> next) {
    return inner->setUpstream(std::move(next));
}
localproxy::Stats Proxy::Stats() const { return inner->snapshot(); }
HistoryView Proxy::History() const { return inner->history(); }

std::string Proxy::UpstreamProtocol() const {
    auto up = inner->current().up;
    if (!up) {
        return {};
    }
    switch (up->Kind) {
        case upstream::ProxyKind::socks5:
            return "SOCKS5 upstream";
        case upstream::ProxyKind::http:
            return "HTTP upstream";
        // Only HTTPS goes on below, where the wording depends on the HTTP version chosen.
        case upstream::ProxyKind::https:
            break;
    }
    using Chosen = upstream::Dialer::Http2Use::Chosen;
    const auto use = inner->http2();
    if (use.chosen == Chosen::http11) {
        return "HTTPS upstream, HTTP/1.1";
    }
    // Neither version is chosen, so none is named.
    if (use.chosen != Chosen::h2) {
        return "HTTPS upstream";
    }
    if (use.connections == 0) {
        return "HTTPS upstream, HTTP/2";
    }
    // Only exactly 1 takes the singular: 37 tunnels and 1 connection give "37 tunnels on 1
    // connection", and no tunnels give "0 tunnels".
    auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return "HTTPS upstream, HTTP/2: " + counted(use.tunnels, "tunnel", "tunnels") + " on " +
           counted(use.connections, "connection", "connections");
}

// The kind is checked first, so the dialer's HTTP/2 state counts only while the current upstream
// is HTTPS.
bool Proxy::UpstreamSpeaksHttp2() const {
    auto up = inner->current().up;
    return up && up->Kind == upstream::ProxyKind::https &&
           inner->http2().chosen == upstream::Dialer::Http2Use::Chosen::h2;
}

std::uint16_t Proxy::Port() const { return inner->port(); }

}  // namespace vkch::localproxy
