#pragma once

// Part of the test kit (header-only, portable): running a coroutine to its end on an
// io_context the test owns.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vkch::testing {

/// Runs task on io until it finishes and returns its result; an exception escaping the
/// task is rethrown. io is restarted first and stopped as soon as the task is done, so
/// work it leaves behind (a peer's accept loop) stays queued. Throws std::runtime_error
/// when the task does not finish within limit, or when io runs out of work first (the
/// task waits for something that never comes), so a hang fails the test at once.
template <class T>
T runTask(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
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
        throw std::runtime_error("the task did not finish");
    }
    return std::move(*out);
}

inline void runTask(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    runTask(io, wrapped(std::move(task)), limit);
}

/// Runs io until pred holds or limit passes; returns pred's last value.
template <class Pred>
bool runUntil(boost::asio::io_context& io, Pred pred,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < end) {
        io.run_one_for(std::chrono::milliseconds(50));
        io.restart();
    }
    return pred();
}

}  // namespace vkch::testing
