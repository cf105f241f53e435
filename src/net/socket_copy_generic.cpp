#include "net/socket_copy.hpp"

namespace vkch::net {

// No zero-copy path here: the relay copies through its pooled buffers.
boost::asio::awaitable<CopyResult> socketCopy(boost::asio::ip::tcp::socket&,
                                              boost::asio::ip::tcp::socket&,
                                              std::atomic<std::int64_t>*) {
    co_return CopyResult{};
}

}  // namespace vkch::net
