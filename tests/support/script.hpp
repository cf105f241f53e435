#pragma once

// Part of the test kit (header-only, portable): scripted peers. ScriptConn plays a peer
// from memory, as Beast's test::stream does, for protocol code that takes a net::Conn;
// ScriptPeer plays one on a loopback port, for code that dials.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/conn.hpp"
#include "util/task.hpp"

namespace vkch::testing {

namespace asio = boost::asio;
using net::error_code;
using net::tcp;

/// One exchange of a scripted peer: wait until expect.size() more bytes have come, send
/// reply, then close when asked.
struct Step {
    std::string expect;
    std::string reply;
    bool closeAfter = false;
};

/// A connection whose far end is a script played from memory. A step's reply becomes
/// readable once everything written so far covers the expectations of the steps up to it;
/// reads hand out at most `piece` bytes each. After the last step the peer stays silent
/// (reads wait) unless that step closes, after which reads end the stream. Writes are
/// kept in `written` and fail once writeBudget bytes went through, or after close.
/// Completions are posted, never run inside the initiating call, as with a socket.
class ScriptConn final : public net::Conn {
public:
    ScriptConn(const asio::any_io_executor& executor, std::vector<Step> script,
               std::size_t piece = SIZE_MAX)
        : ex(executor),
          steps(script.begin(), script.end()),
          most(std::max<std::size_t>(piece, 1)) {}

    /// A peer that sends chunks, at most one per read, whatever is written, then ends.
    ScriptConn(const asio::any_io_executor& executor, std::deque<std::string> chunks)
        : ex(executor) {
        for (auto& c : chunks) {
            steps.push_back({"", std::move(c), false});
        }
        steps.push_back({"", "", true});
    }

    executor_type get_executor() override { return ex; }
    void closeWrite() override { writeClosed = true; }
    void close() override {
        closed = true;
        if (pending) {
            complete(asio::error::operation_aborted, 0);
        }
    }
    void setDeadline(net::Clock::time_point) override {}
    void clearDeadline() override {}
    tcp::socket* tcpSocket() override { return nullptr; }

    /// Every byte written to the connection.
    std::string written;
    /// Bytes handed out by reads so far.
    std::size_t readCount = 0;
    std::size_t writeBudget = SIZE_MAX;

protected:
    void readSome(asio::mutable_buffer b, Handler h) override {
        if (closed) {
            return post(std::move(h), asio::error::operation_aborted, 0);
        }
        if (b.size() == 0) {
            // A zero-length read completes at once, as on a socket.
            return post(std::move(h), {}, 0);
        }
        pending = std::move(h);
        want = b;
        serve();
    }

    void writeSome(asio::const_buffer b, Handler h) override {
        error_code ec;
        std::size_t n = 0;
        if (closed || writeClosed) {
            ec = asio::error::broken_pipe;
        } else {
            n = std::min(b.size(), writeBudget - std::min(writeBudget, written.size()));
            if (n == 0 && b.size() != 0) {
                ec = asio::error::connection_reset;
            }
            written.append(static_cast<const char*>(b.data()), n);
        }
        post(std::move(h), ec, n);
        if (pending) {
            serve();
        }
    }

private:
    // Hands the waiting read what the script allows now, if anything. A read takes from one
    // step's reply only, so each step arrives as a write of its own would.
    void serve() {
        while (!steps.empty()) {
            auto& s = steps.front();
            if (written.size() - heard < s.expect.size()) {
                return;  // the peer still waits for the client
            }
            heard += s.expect.size();
            s.expect.clear();
            if (!s.reply.empty()) {
                const std::size_t n = std::min({want.size(), s.reply.size(), most});
                std::memcpy(want.data(), s.reply.data(), n);
                s.reply.erase(0, n);
                readCount += n;
                return complete({}, n);
            }
            const bool closes = s.closeAfter;
            steps.pop_front();
            if (closes) {
                ended = true;
                break;
            }
        }
        // Without a close the script's end is a silent peer: the read waits.
        if (ended) {
            complete(asio::error::eof, 0);
        }
    }

    void complete(error_code ec, std::size_t n) {
        auto h = std::move(*pending);
        pending.reset();
        post(std::move(h), ec, n);
    }

    void post(Handler h, error_code ec, std::size_t n) {
        asio::post(ex, asio::append(std::move(h), ec, n));
    }

    asio::any_io_executor ex;
    std::deque<Step> steps;
    std::size_t most = SIZE_MAX;
    // Bytes written that steps have already taken as their expectation.
    std::size_t heard = 0;
    bool ended = false;
    bool closed = false;
    bool writeClosed = false;
    std::optional<Handler> pending;
    asio::mutable_buffer want;
};

/// A loopback server that plays one script per accepted connection, in order. After its
/// script (or with none left) a connection stays open and records whatever arrives until
/// the client closes it, like a silent server would.
class ScriptPeer {
public:
    /// After acceptLimit connections (when positive) it stops accepting.
    ScriptPeer(asio::io_context& io, std::vector<std::vector<Step>> scripts, int acceptLimit = 0)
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
                auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), util::useTuple);
                st->received[i].append(got.data(), n);
                if (ec) {
                    st->ended[i] = true;
                    co_return;
                }
            }
            if (!step.reply.empty()) {
                co_await asio::async_write(s, asio::buffer(step.reply), util::useTuple);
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
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), util::useTuple);
            st->received[i].append(buf, n);
            if (ec) {
                st->ended[i] = true;
                co_return;
            }
        }
    }

    static asio::awaitable<void> acceptLoop(tcp::acceptor* a, std::shared_ptr<State> st) {
        for (;;) {
            auto [ec, s] = co_await a->async_accept(util::useTuple);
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

/// A plain TCP connection to 127.0.0.1:port, or nullptr.
inline asio::awaitable<net::ConnPtr> connectLoopback(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<net::TcpConn>(tcp::socket(ex));
    auto [ec] = co_await c->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          util::useTuple);
    if (ec) {
        co_return nullptr;
    }
    co_return c;
}

/// Reads exactly n bytes from c; what arrived before an error otherwise.
inline asio::awaitable<std::string> readN(net::Conn& c, std::size_t n) {
    std::string s(n, '\0');
    auto [ec, got] = co_await asio::async_read(c, asio::buffer(s), util::useTuple);
    s.resize(got);
    co_return s;
}

}  // namespace vkch::testing
