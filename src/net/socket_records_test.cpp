#include "net/socket_records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vkch::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The batches are made on a thread of their own while this one opens and closes sockets
// on the same loop, which takes records from and gives them back to the same free list.
// Every socket must still work, and under the thread sanitizer nothing may race.
TEST(SocketRecords, BatchesAreMadeWhileSocketsComeAndGo) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    SocketRecords records;
    // Past two batches' worth of sockets, then the same again: the counts reached before
    // start nothing new.
    for (int round = 0; round < 2; ++round) {
        std::vector<tcp::socket> held;
        for (int i = 0; i < 300; ++i) {
            SCOPED_TRACE(i);
            records.reserve(io, held.size() + 2);
            tcp::socket out(io);
            out.connect(acc.local_endpoint());
            tcp::socket in = acc.accept();
            const char sent = static_cast<char>('a' + i % 26);
            asio::write(out, asio::buffer(&sent, 1));
            char got = 0;
            asio::read(in, asio::buffer(&got, 1));
            ASSERT_EQ(got, sent);
            held.push_back(std::move(out));
            held.push_back(std::move(in));
        }
    }
}

// Going away right after starting a batch waits for it, and the loop, which outlives it,
// frees every record it made.
TEST(SocketRecords, GoesAwayWhileABatchIsBeingMade) {
    asio::io_context io;
    {
        SocketRecords records;
        records.reserve(io, 40000);
    }
    tcp::socket s(io);
    s.open(tcp::v4());
    EXPECT_TRUE(s.is_open());
}

}  // namespace
}  // namespace vkch::net
