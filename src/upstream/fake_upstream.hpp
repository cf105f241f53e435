#pragma once

// Scripted loopback peers and a coroutine runner for the upstream module's unit tests.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/conn.hpp"
#include "upstream/upstream.hpp"
#include "util/sys.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using net::Clock;
using net::Conn;
using net::ConnPtr;
using net::error_code;
using net::tcp;
using net::TcpConn;

inline void PrintTo(const UpstreamError& e, std::ostream* os) { *os << e.Error(); }

namespace fake {

/// One exchange of a scripted peer: read exactly expect.size() bytes, then send reply,
/// then close when asked.
struct Step {
    std::string expect;
    std::string reply;
    bool closeAfter = false;
};

/// A loopback server that plays one script per accepted connection, in order. After its
/// script (or with none left) a connection stays open and records whatever arrives until
/// the client closes it, like a silent server would.
class Peer {
public:
    /// After acceptLimit connections (when positive) it stops accepting.
    Peer(asio::io_context& io, std::vector<std::vector<Step>> scripts, int acceptLimit = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          state(std::make_shared<State>()) {
        state->scripts = std::move(scripts);
        state->acceptLimit = acceptLimit;
        asio::co_spawn(io, acceptLoop(&acceptor, state), [](std::exception_ptr) {});
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    /// Stops accepting; later connection attempts are refused.
    void stop() {
        error_code ignored;
        acceptor.close(ignored);
    }
    int accepted() const { return static_cast<int>(state->received.size()); }
    /// Every byte that connection i sent.
    std::string received(std::size_t i) const {
        return i < state->received.size() ? state->received[i] : std::string("<none>");
    }
    /// True once connection i has been closed by the client.
    bool sawEnd(std::size_t i) const { return i < state->ended.size() && state->ended[i]; }

private:
    struct State {
        std::vector<std::vector<Step>> scripts;
        std::vector<std::string> received;
        std::vector<bool> ended;
        int acceptLimit = 0;
    };

    static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<State> st, std::size_t i) {
        std::vector<Step> script;
        if (i < st->scripts.size()) {
            script = st->scripts[i];
        }
        for (const auto& step : script) {
            std::string got(step.expect.size(), '\0');
            if (!got.empty()) {
                auto [ec, n] = co_await asio::async_read(s, asio::buffer(got),
                                                         asio::as_tuple(asio::use_awaitable));
                st->received[i].append(got.data(), n);
                if (ec) {
                    st->ended[i] = true;
                    co_return;
                }
            }
            if (!step.reply.empty()) {
                co_await asio::async_write(s, asio::buffer(step.reply),
                                           asio::as_tuple(asio::use_awaitable));
            }
            if (step.closeAfter) {
                error_code ignored;
                s.shutdown(tcp::socket::shutdown_both, ignored);
                s.close(ignored);
                co_return;
            }
        }
        char buf[4096];
        for (;;) {
            auto [ec, n] =
                co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            st->received[i].append(buf, n);
            if (ec) {
                st->ended[i] = true;
                co_return;
            }
        }
    }

    static asio::awaitable<void> acceptLoop(tcp::acceptor* a, std::shared_ptr<State> st) {
        for (;;) {
            auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            st->received.emplace_back();
            st->ended.push_back(false);
            if (st->acceptLimit > 0 && static_cast<int>(st->received.size()) >= st->acceptLimit) {
                error_code ignored;
                a->close(ignored);
            }
            asio::co_spawn(a->get_executor(), serve(std::move(s), st, st->received.size() - 1),
                           [](std::exception_ptr) {});
        }
    }

    tcp::acceptor acceptor;
    std::shared_ptr<State> state;
};

/// Runs aw on io until it finishes (or limit passes, which fails the test) and returns
/// its result. io is stopped afterwards, leaving peers' pending work behind.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        failure = e;
        out = std::move(v);
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!out) {
        ADD_FAILURE() << "coroutine did not finish in time";
        return T{};
    }
    return std::move(*out);
}

/// Runs io until pred holds or limit passes; returns pred's last value.
template <class Pred>
bool runUntil(asio::io_context& io, Pred pred,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < end) {
        io.run_one_for(std::chrono::milliseconds(50));
        io.restart();
    }
    return pred();
}

/// Sets an environment variable for the scope, restoring the old state afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* n, const char* value) : name(n) {
        if (const char* old = std::getenv(n)) {
            previous = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(previous ? previous->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        util::setEnv(name.c_str(), value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::string name;
    std::optional<std::string> previous;
};

/// A plain TCP connection to 127.0.0.1:port.
inline asio::awaitable<ConnPtr> connectLoopback(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<TcpConn>(tcp::socket(ex));
    auto [ec] =
        co_await c->stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return nullptr;
    }
    co_return c;
}

/// Reads exactly n bytes from c; what arrived before an error otherwise.
inline asio::awaitable<std::string> readN(Conn& c, std::size_t n) {
    std::string s(n, '\0');
    auto [ec, got] =
        co_await asio::async_read(c, asio::buffer(s), asio::as_tuple(asio::use_awaitable));
    s.resize(got);
    co_return s;
}

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

}  // namespace fake
}  // namespace vkch::upstream
