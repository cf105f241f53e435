#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vkch::util {

/// Completion token of every awaited operation: errors come back as values,
/// `auto [ec, n] = co_await op(..., util::useTuple);`, never as exceptions.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// T{args...}, built in an ordinary function for a coroutine to co_return. With
/// optimisation on, GCC 12 warns, falsely, that members of an aggregate temporary built in
/// a co_return statement may be used uninitialized (-Wmaybe-uninitialized), and warnings
/// are errors in CI. So a coroutine co_returns a named value, a function's result or
/// made<T>(...), never a braced temporary.
template <class T, class... Args>
T made(Args&&... args) {
    return T{std::forward<Args>(args)...};
}

/// Starts task on ex as a task of its own and returns at once. An exception escaping the
/// task is a bug: it is logged as the one line failureLine (which names no secret) and the
/// process goes on.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           const char* failureLine);

}  // namespace vkch::util
