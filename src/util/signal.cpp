#include "util/signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/task.hpp"

namespace vkch::util {
namespace asio = boost::asio;

OneShot::OneShot(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}

bool OneShot::raise() {
    {
        std::lock_guard lock(mu);
        if (flag.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
    }
    cv.notify_all();
    // The timer is only touched on its own executor; waiters that check the flag and start
    // waiting in one step there cannot miss this cancel.
    asio::post(timer.get_executor(), [this] { timer.cancel(); });
    return true;
}

asio::awaitable<void> OneShot::wait() {
    while (!raised()) {
        co_await timer.async_wait(useTuple);
    }
}

bool OneShot::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return raised(); });
}

}  // namespace vkch::util
