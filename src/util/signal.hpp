#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vkch::util {

/// A one-shot event: raised once, it wakes every waiter, present and future. Safe to raise
/// from any thread; coroutine waiters run on the executor the signal was made with, and
/// plain threads can wait with waitFor.
class OneShot {
public:
    explicit OneShot(boost::asio::any_io_executor ex);
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    /// Raises the signal; later calls do nothing. Returns true for the call that raised it.
    bool raise();
    bool raised() const { return flag.load(std::memory_order_acquire); }

    /// Completes once the signal is raised (at once if it already is).
    boost::asio::awaitable<void> wait();

    /// Blocks the calling thread until raised or the timeout passes; true when raised.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    std::atomic<bool> flag{false};
    boost::asio::steady_timer timer;
    std::mutex mu;
    std::condition_variable cv;
};

}  // namespace vkch::util
