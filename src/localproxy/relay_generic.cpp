#include "localproxy/socket_copy.hpp"

namespace vkch::localproxy {

// No zero-copy path here: the relay copies through its pooled buffers.
boost::asio::awaitable<std::optional<std::int64_t>> socketCopy(boost::asio::ip::tcp::socket&,
                                                               boost::asio::ip::tcp::socket&) {
    co_return std::nullopt;
}

}  // namespace vkch::localproxy
