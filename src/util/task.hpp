#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vkch::util {

/// Completion token of every awaited operation: errors come back as values,
/// `auto [ec, n] = co_await op(..., util::useTuple);`, never as exceptions.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Starts task on ex as a task of its own and returns at once. An exception escaping the
/// task is a bug: it is logged as the one line failureLine (which names no secret) and the
/// process goes on.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           const char* failureLine);

}  // namespace vkch::util
