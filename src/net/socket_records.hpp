#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace vkch::net {

/// Keeps the event loop's per-socket records a step ahead of the sockets open. Where the
/// loop keeps such records (epoll and kqueue), it never frees them but reuses them, so each
/// is made while other memory is being allocated around it and, scattered over the heap
/// after a burst of connections, pins pages that the rest freed. Made here in batches on a
/// thread of their own, they lie side by side in that thread's heap instead.
///
/// reserve is called from the network thread only; the batches are made beside it, so it
/// never waits for them. The io_context must outlive this object.
class SocketRecords {
public:
    SocketRecords() = default;
    SocketRecords(const SocketRecords&) = delete;
    SocketRecords& operator=(const SocketRecords&) = delete;
    ~SocketRecords();

    /// Past a few dozen open sockets, sees that records for at least open sockets are made
    /// or being made, a batch at a time that grows with the count reached. A count reached
    /// before costs nothing.
    void reserve(boost::asio::io_context& ioc, std::size_t open);

private:
    std::size_t made = 0;
    std::thread maker;
    std::atomic<bool> making{false};
};

}  // namespace vkch::net
