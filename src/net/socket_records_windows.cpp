#include "net/socket_records.hpp"

namespace vkch::net {

SocketRecords::~SocketRecords() = default;

// The completion port keeps no per-socket records of its own.
void SocketRecords::reserve(boost::asio::io_context&, std::size_t) {}

}  // namespace vkch::net
