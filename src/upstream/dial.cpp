#include "upstream/dial.hpp"

namespace vkch::upstream {

// Placeholder until the upstream connector lands: every dial is refused.
asio::awaitable<DialResult> DialTCP(const Upstream&, Clock::time_point, std::string,
                                    std::uint16_t) {
    co_return DialResult{nullptr, UpstreamError{"unreachable", "cannot reach upstream proxy"}};
}

asio::awaitable<DialResult> dialProxy(const Upstream&, Clock::time_point) {
    co_return DialResult{nullptr, UpstreamError{"unreachable", "cannot reach upstream proxy"}};
}

}  // namespace vkch::upstream
