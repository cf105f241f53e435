/*
 * Runs a coroutine detached from its caller; the completion handler holds failureLine as a bare
 * pointer, so the text must outlive the task.
 */
#include "util/task.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "util/log.hpp"

namespace vkch::util {

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           const char* failureLine) {
    boost::asio::co_spawn(ex, std::move(task), [failureLine](std::exception_ptr e) {
        if (e) {
            logLine(failureLine);
        }
    });
}

}  // namespace vkch::util
