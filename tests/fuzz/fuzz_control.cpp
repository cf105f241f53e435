// The control API: request bytes parsed as the server parses them and handed to ServeHTTP
// (three inputs in four), or sent over loopback to the real control server, which reads,
// answers and keeps or closes the connection itself (one in four). Every JSON reply must be
// valid JSON, and the control token, UI key and local key never go out to a request that
// showed neither the token nor the UI key.

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include "util/version.hpp"

#include "control/control.hpp"
#include "fuzz_support.hpp"
#include "localproxy/proxy.hpp"

namespace vkch::fuzz {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

const std::string token(64, 'a');
const std::string uiKey = "0123456789abcdef0123456789abcdef";
const std::string localKey(48, 'c');

struct ControlWorld {
    std::unique_ptr<localproxy::Proxy> px;
    state::State st;
    std::unique_ptr<control::Control> ctl;
    std::uint16_t port = 0;
    bool autostart = false;

    ControlWorld() {
        boost::system::error_code ec;
        px = localproxy::Proxy::ListenProxy(ioc(), 0, std::make_shared<upstream::Dialer>(), ec);
        check(px != nullptr, "proxy listener");
        px->SetLocalKey("vkconnect", localKey);
        st.Version = std::string(vkch::version);
        st.ControlPort = 41234;  // what Host must name; the listener itself is elsewhere
        st.Token = token;
        st.UIKey = uiKey;
        net::tcp::acceptor ln(ioc(), {asio::ip::address_v4::loopback(), 0});
        port = ln.local_endpoint().port();
        ctl = std::make_unique<control::Control>(st, *px, ioc(), std::move(ln));
        ctl->autostartEnabled = [this] { return autostart; };
        ctl->setAutostart = [this](bool on) {
            autostart = on;
            return std::error_code{};
        };
        ctl->limits.header = std::chrono::seconds(2);
        ctl->limits.request = std::chrono::seconds(2);
        ctl->limits.write = std::chrono::seconds(2);
        ctl->limits.idle = std::chrono::seconds(1);
        ctl->quitDelay = std::chrono::hours(1000);
        asio::co_spawn(ioc(), ctl->Serve(), [](std::exception_ptr e) {
            check(!e, "control server ended by an exception");
        });
    }

    static ControlWorld& get() {
        static auto* w = new ControlWorld();
        return *w;
    }
};

bool showedKey(const control::Request& req) {
    auto it = req.find("X-VK-Token");
    return (it != req.end() && it->value() == token) ||
           req.target().find(uiKey) != std::string_view::npos;
}

void checkReply(const control::Request& req, const control::Response& res) {
    if (res[http::field::content_type] == "application/json") {
        check(!json::parse(res.body(), nullptr, false).is_discarded(), "a JSON reply is not JSON");
    }
    if (!showedKey(req)) {
        const auto& b = res.body();
        check(b.find(token) == std::string::npos && b.find(uiKey) == std::string::npos &&
                  b.find(localKey) == std::string::npos,
              "a secret went to a request without a key");
    }
}

void inProcess(ControlWorld& w, std::string_view bytes) {
    http::request_parser<http::string_body> p;
    p.header_limit(16 * 1024);
    p.body_limit(1024 * 1024);
    p.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!ec && !p.is_done() && used < bytes.size()) {
        used += p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
    if (ec || !p.is_done()) {
        return;
    }
    control::Request req = p.release();
    control::Response res;
    w.ctl->ServeHTTP(req, res);
    checkReply(req, res);
}

// One connection to the real server: the bytes, a half-close, then everything it answers
// until it closes.
asio::awaitable<void> overSocket(std::uint16_t port, std::string bytes, bool* done) {
    net::tcp::socket s(ioc());
    auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                                          asio::as_tuple(asio::use_awaitable));
    check(!cec, "connect to the control server");
    // A server that stops reading early is the case under test, not a fault.
    co_await asio::async_write(s, asio::buffer(bytes), util::useTuple);
    boost::system::error_code ignored;
    s.shutdown(net::tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> b;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), util::useTuple);
        if (ec) {
            break;
        }
    }
    *done = true;
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    auto& w = ControlWorld::get();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size % 4 != 0) {
        inProcess(w, bytes);
        return 0;
    }
    bool done = false;
    asio::co_spawn(ioc(), overSocket(w.port, std::move(bytes), &done), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    auto& c = ioc();
    c.restart();
    // The server's accept loop never runs out of work: run until this client is done.
    while (!done) {
        c.run_one();
    }
    c.poll();
    return 0;
}
