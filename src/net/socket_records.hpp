#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace vkch::net {

/// Keeps the event loop's per-socket records a step ahead of the sockets open. Where the
/// loop keeps such records (epoll and kqueue), it never frees them but reuses them, so each
/// is made while other memory is being allocated around it and, scattered over the heap
/// after a burst of connections, pins pages that the rest freed. Made here in batches of
/// sockets opened and closed at once, they lie side by side instead. Network thread only.
class SocketRecords {
public:
    /// Makes records for at least open sockets, a batch at a time; the first call for a
    /// count reached before costs nothing. Failures (no descriptor to spare) are ignored.
    void reserve(boost::asio::io_context& ioc, std::size_t open);

private:
    std::size_t made = 0;
};

}  // namespace vkch::net
