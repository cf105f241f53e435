#include "net/socket_records.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vkch::net {
namespace {

// Records made at once: a burst of new tunnels pays for opening and closing sockets once
// per this many, and only when it goes past every count before it.
constexpr std::size_t batch = 256;
// Sockets besides the two of each connection: spare upstream connections, the control
// server's, UDP relays.
constexpr std::size_t slack = 256;

}  // namespace

void SocketRecords::reserve(boost::asio::io_context& ioc, std::size_t open) {
    namespace asio = boost::asio;
    if (open + slack <= made) {
        return;
    }
    // Only sockets open at the same time make new records: the first ones opened take the
    // records free now. Counting on every record made so far being free but those of the
    // open sockets, this many make at least a batch of new ones.
    const std::size_t want = std::max(made + batch + slack, open + batch + slack) - open;
    // The sockets are opened on a thread of its own, which the allocator gives an arena of
    // its own: the records lie side by side there rather than in the holes that a burst of
    // connections leaves in this thread's heap. This thread waits, so nothing runs beside.
    std::size_t opened = 0;
    std::thread([&] {
        std::vector<asio::ip::tcp::socket> held;
        held.reserve(want);
        for (std::size_t i = 0; i < want; ++i) {
            asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.open(asio::ip::tcp::v4(), ec);
            if (ec) {
                break;
            }
            held.push_back(std::move(s));
        }
        opened = held.size();
        // Closed when held goes, the records return to the loop's free list, from which
        // the next sockets take them.
    }).join();
    // Short of descriptors, the next sockets make their own.
    made = opened == want ? std::max(made, open) + batch : open + slack;
}

}  // namespace vkch::net
