#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "localproxy/proxy.hpp"
#include "state/state.hpp"
#include "util/signal.hpp"

namespace vkch::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// Time limits of the control server; tests shorten them.
struct ServerLimits {
    std::chrono::steady_clock::duration header = std::chrono::seconds(5);
    std::chrono::steady_clock::duration request = std::chrono::seconds(10);
    std::chrono::steady_clock::duration write = std::chrono::seconds(10);
    /// Wait for the next request on a kept-alive connection.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(10);
};

/// The helper's private HTTP endpoint on 127.0.0.1: the JSON API under /api/, the status
/// page and its logo. Every request must name the control server itself in Host (and
/// Origin, when sent); the API wants the control token, the page the UI key.
class Control {
public:
    /// st and px must outlive the Control. ln is the bound control listener; its sockets
    /// and every control connection live on ioc.
    Control(const state::State& st, localproxy::Proxy& px, asio::io_context& ioc, tcp::acceptor ln);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    /// Accepts and serves requests (each connection on a task of its own) until Close.
    asio::awaitable<void> Serve();
    /// Closes the listener and every open control connection at once, without waiting for
    /// requests in progress. Any thread; the closing itself runs on the io_context.
    void Close();

    /// The single request handler: fills res (status, headers, body) for req. Runs without
    /// I/O of its own, so it can be driven on plain message objects.
    void ServeHTTP(const Request& req, Response& res);

    /// Whether Host is "127.0.0.1:<port>" or "localhost:<port>", byte for byte.
    bool okHost(const Request& req) const;
    /// Whether Origin is absent, empty, or "http://127.0.0.1:<port>" / "http://localhost:<port>".
    bool okOrigin(const Request& req) const;
    /// Whether X-VK-Token carries the control token (constant-time comparison).
    bool okToken(const Request& req) const;

    /// Raised once, quitDelay after the first POST /api/quit was answered; the helper then stops.
    util::OneShot quit;

    /// The status page address: "http://127.0.0.1:<port>/?k=<UI key>".
    std::string UIURL() const;
    /// An address that opens the status page without naming the UI key:
    /// "http://127.0.0.1:<port>/open?c=<code>", with a fresh code that /open exchanges once,
    /// within a minute, for the keyed address. What the program hands to a browser, since a
    /// command line is readable by every local user. Any thread.
    std::string pageOpenURL();
    /// A fresh one-time code for /open (see pageOpenURL). Any thread.
    std::string issuePageCode();
    /// Whether code was issued and is still good; a good code is spent. Any thread.
    bool takePageCode(std::string_view code);
    /// The status object of /api/status, read live from the proxy and start-on-login.
    nlohmann::json status() const;

    const state::State& st;
    localproxy::Proxy& px;

    /// Whether a tray icon is shown now (set by the tray); the page's refusal names it only
    /// then.
    std::atomic<bool> trayShown{false};

    /// Start-on-login access; the desktop services by default, fakes in tests.
    std::function<bool()> autostartEnabled;
    std::function<std::error_code(bool)> setAutostart;

    /// Whether the page offers to register this program with the browsers while no
    /// registration leads to it: set for a helper that a person started. One that a browser
    /// or start-on-login started was found through a registration already.
    std::atomic<bool> offerRegistration{false};
    /// Browser registration; the desktop services by default, fakes in tests. registerHere
    /// gives the failure's text, or nothing.
    std::function<bool()> registeredHere;
    std::function<std::optional<std::string>()> registerHere;

    /// How long after answering /api/quit the quit signal is raised.
    std::chrono::steady_clock::duration quitDelay = std::chrono::milliseconds(200);
    ServerLimits limits;

private:
    struct Impl;
    // The request handlers, one per route, and their tables (control.cpp).
    struct Routes;
    asio::awaitable<void> session(tcp::socket sock);
    void scheduleQuit();

    // Shared with every session, whose frame may outlive the Control when an io_context
    // is torn down with sessions still suspended.
    std::shared_ptr<Impl> impl;
    asio::io_context& ioc;
    tcp::acceptor ln;
    std::chrono::steady_clock::time_point start;
    std::atomic<bool> quitScheduled{false};
    std::atomic<bool> closed{false};

    std::mutex codesMu;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pageCodes;
};

/// Sets "Content-Type: application/json" and "Cache-Control: no-store", the status, and
/// the body: the value as one JSON text and a newline.
void writeJSON(Response& res, http::status code, const nlohmann::json& value);

}  // namespace vkch::control
