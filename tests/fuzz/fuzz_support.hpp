#pragma once

// What the fuzz targets share beyond the test kit's scripted connection and task runner: one
// reused io_context, and a Dialer whose connections are such memory connections.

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

#include "run_task.hpp"
#include "script.hpp"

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

/// A peer played from memory: each read hands out at most the next chunk, then the end
/// of stream; writes are kept, and fail once writeBudget bytes went through.
using testing::ScriptConn;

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

/// Runs task to the end, then whatever it left posted; an exception escaping it is a
/// finding, and so is a task that never finishes.
template <class T>
T run(asio::awaitable<T> task) {
    auto& c = ioc();
    T out = testing::runTask(c, std::move(task), std::chrono::hours(1));
    c.restart();
    c.run();
    return out;
}

inline void run(asio::awaitable<void> task) {
    auto& c = ioc();
    testing::runTask(c, std::move(task), std::chrono::hours(1));
    c.restart();
    c.run();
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
