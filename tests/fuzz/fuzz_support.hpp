#pragma once

// What the fuzz targets share: a connection that plays bytes from memory, a task runner on
// one reused io_context, and a Dialer whose connections are such memory connections.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/conn.hpp"
#include "upstream/dial.hpp"
#include "util/task.hpp"

namespace vkch::fuzz {

namespace asio = boost::asio;
using net::Clock;
using net::Conn;
using net::ConnPtr;
using net::error_code;

/// Aborts with the message when an invariant of the code under test does not hold, so the
/// fuzzer keeps the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

/// A peer played from memory: each read hands out (at most) the next chunk, then the end
/// of stream; writes are kept, and fail once writeBudget bytes went through. Completions
/// are posted, never run inside the initiating call, as with a socket.
class ScriptConn final : public Conn {
public:
    explicit ScriptConn(asio::io_context& ioc, std::deque<std::string> chunks = {})
        : ex(ioc.get_executor()), pending(std::move(chunks)) {}

    executor_type get_executor() override { return ex; }
    void closeWrite() override { writeClosed = true; }
    void close() override { closed = true; }
    void setDeadline(Clock::time_point) override {}
    void clearDeadline() override {}
    net::tcp::socket* tcpSocket() override { return nullptr; }

    /// Bytes handed out so far, and whether everything scripted was handed out.
    std::size_t readCount = 0;
    bool drained() const { return pending.empty(); }
    std::string written;
    std::size_t writeBudget = SIZE_MAX;
    bool writeClosed = false;
    bool closed = false;

protected:
    void readSome(asio::mutable_buffer b, Handler h) override {
        error_code ec;
        std::size_t n = 0;
        if (closed) {
            ec = asio::error::operation_aborted;
        } else if (b.size() == 0) {
            // A zero-length read completes at once, as on a socket.
        } else if (pending.empty()) {
            ec = asio::error::eof;
        } else {
            auto& front = pending.front();
            n = std::min(b.size(), front.size());
            std::memcpy(b.data(), front.data(), n);
            front.erase(0, n);
            if (front.empty()) {
                pending.pop_front();
            }
            readCount += n;
        }
        asio::post(ex, asio::append(std::move(h), ec, n));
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
        asio::post(ex, asio::append(std::move(h), ec, n));
    }

private:
    asio::any_io_executor ex;
    std::deque<std::string> pending;
};

/// Cuts bytes into chunks whose sizes the provider picks (1 to 64 bytes, or whole).
inline std::deque<std::string> chunked(FuzzedDataProvider& fdp, std::string_view bytes) {
    std::deque<std::string> out;
    const bool whole = fdp.ConsumeBool();
    while (!bytes.empty()) {
        std::size_t n = whole ? bytes.size() : fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
        n = std::min(n, bytes.size());
        out.emplace_back(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

/// The io_context every target runs its tasks on, reused across inputs.
inline asio::io_context& ioc() {
    static asio::io_context* c = new asio::io_context(1);
    return *c;
}

/// Runs task to the end (and whatever it left posted); an exception escaping it is a
/// finding.
template <class T>
T run(asio::awaitable<T> task) {
    auto& c = ioc();
    std::optional<T> out;
    asio::co_spawn(c, std::move(task), [&out](std::exception_ptr e, T v) {
        if (e) {
            std::rethrow_exception(e);
        }
        out = std::move(v);
    });
    c.restart();
    c.run();
    check(out.has_value(), "task did not finish");
    return std::move(*out);
}

inline void run(asio::awaitable<void> task) {
    auto& c = ioc();
    bool done = false;
    asio::co_spawn(c, std::move(task), [&done](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
        done = true;
    });
    c.restart();
    c.run();
    check(done, "task did not finish");
}

/// A Dialer whose every dial takes the next scripted outcome: a ScriptConn playing the
/// site's bytes, or a failure. Without one left, dials fail with a time-out.
class ScriptDialer final : public upstream::Dialer {
public:
    struct Outcome {
        std::shared_ptr<ScriptConn> conn;
        std::optional<upstream::UpstreamError> err;
    };
    std::deque<Outcome> outcomes;

    asio::awaitable<upstream::Result<ConnPtr>> DialTCP(const upstream::Upstream&, Clock::time_point,
                                                       std::string, std::uint16_t) override {
        if (outcomes.empty()) {
            co_return upstream::upstreamError(upstream::Failure::proxyTimeout);
        }
        auto o = std::move(outcomes.front());
        outcomes.pop_front();
        if (o.err) {
            co_return *o.err;
        }
        co_return ConnPtr(o.conn);
    }
};

}  // namespace vkch::fuzz
