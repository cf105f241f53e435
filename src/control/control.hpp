#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "lifecycle/state.hpp"
#include "localproxy/proxy.hpp"
#include "util/signal.hpp"

namespace vkch::control {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// The helper's private HTTP endpoint on 127.0.0.1: the JSON API under /api/, the status
/// page and its logo. Every request must name the control server itself in Host (and
/// Origin, when sent); the API wants the control token, the page the UI key.
class Control {
public:
    /// st and px must outlive the Control. ln is the bound control listener.
    Control(const lifecycle::State& st, localproxy::Proxy& px, asio::io_context& ioc,
            tcp::acceptor ln);
    ~Control();

    /// Accepts and serves requests until Close.
    asio::awaitable<void> Serve();
    /// Closes the listener and every open control connection at once. Any thread.
    void Close();

    /// Raised once by POST /api/quit (200 ms after the reply); the helper then stops.
    util::OneShot quit;

    /// The status page address: "http://127.0.0.1:<port>/?k=<UI key>".
    std::string UIURL() const;
    /// The status object of /api/status.
    nlohmann::json status() const;

    const lifecycle::State& st;
    localproxy::Proxy& px;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    asio::io_context& ioc;
    tcp::acceptor ln;
    std::chrono::steady_clock::time_point start;
};

}  // namespace vkch::control
