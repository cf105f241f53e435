#include "net/socket_records.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <boost/asio/detail/reactor.hpp>

namespace vkch::net {
namespace {

namespace asio = boost::asio;

// The least records made at once. A batch is half the records made so far when that is
// more, so a burst of thousands of tunnels starts a batch a handful of times in all.
constexpr std::size_t batch = 256;
// The loop makes the first sockets' records itself, as they come: the few pages these can
// pin cost less than starting a thread as the helper starts serving.
constexpr std::size_t firstBatchAt = 64;
// Sockets besides the two of each connection: spare upstream connections, the control
// server's, UDP relays.
constexpr std::size_t slack = 256;

// Makes want records and hands them back to the loop's free list, from which the next
// sockets take them. A record is made for a descriptor the loop cannot watch, so no
// socket is opened and the loop's watch list is left alone.
void makeRecords(asio::detail::reactor& reactor, std::size_t want) {
    std::vector<asio::detail::reactor::per_descriptor_data> records(want);
    for (auto& r : records) {
        reactor.register_descriptor(-1, r);
    }
    for (auto& r : records) {
        reactor.deregister_descriptor(-1, r, true);
        reactor.cleanup_descriptor_data(r);
    }
}

}  // namespace

SocketRecords::~SocketRecords() {
    if (maker.joinable()) {
        maker.join();
    }
}

void SocketRecords::reserve(asio::io_context& ioc, std::size_t open) {
    if (open < firstBatchAt || open + slack <= made || making.load(std::memory_order_acquire)) {
        return;
    }
    if (maker.joinable()) {
        maker.join();
    }
    // Records for this many sockets, once the batch is made.
    const std::size_t target = std::max(made, open + slack) + std::max(batch, made / 2);
    // Every record made so far is counted free but those of the open sockets; the first
    // ones asked for take those, the rest are new.
    const std::size_t want = target - open;
    auto& reactor = asio::use_service<asio::detail::reactor>(ioc);
    making.store(true, std::memory_order_relaxed);
    try {
        // A thread of its own gets a heap of its own from the allocator: the records lie
        // side by side there rather than in the holes a burst leaves in this thread's.
        maker = std::thread([this, &reactor, want] {
            makeRecords(reactor, want);
            making.store(false, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the sockets make their own records, as without this.
        making.store(false, std::memory_order_relaxed);
        return;
    }
    made = target;
}

}  // namespace vkch::net
