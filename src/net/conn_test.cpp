#include "net/conn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_task.hpp"

namespace vkch::net {
namespace {

// A connected pair on loopback: the Conn under test and the plain socket of its peer.
struct Pair {
    asio::io_context io;
    std::shared_ptr<TcpConn> conn;
    tcp::socket peer{io};

    Pair() {
        tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket out(io);
        out.connect(acc.local_endpoint());
        peer = acc.accept();
        conn = std::make_shared<TcpConn>(std::move(out));
    }

    std::string receive(std::size_t n) {
        std::string got(n, '\0');
        asio::read(peer, asio::buffer(got));
        return got;
    }
};

// A message head is a buffer per line: all of them go out in one write, as one segment,
// not a write (and a packet) each.
TEST(ConnWrites, OneWriteTakesEveryBufferOfASequence) {
    const std::array<asio::const_buffer, 5> head{
        asio::buffer("GET", 3), asio::buffer(" /", 2), asio::const_buffer(),
        asio::buffer(" HTTP/1.1\r\n", 11), asio::buffer("\r\n", 2)};
    const std::string whole = "GET / HTTP/1.1\r\n\r\n";
    Pair p;
    struct Case {
        const char* name;
        ConnPtr conn;
    } cases[] = {
        {"plain TCP", p.conn},
        {"behind buffered reads", withBuffered(p.conn,
                                               [] {
                                                   beast::flat_buffer b;
                                                   auto m = b.prepare(4);
                                                   asio::buffer_copy(m, asio::buffer("held", 4));
                                                   b.commit(4);
                                                   return b;
                                               }())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = testing::runTask(
            p.io,
            [](ConnPtr conn,
               std::array<asio::const_buffer, 5> bufs) -> asio::awaitable<std::size_t> {
                co_return co_await conn->async_write_some(bufs, asio::use_awaitable);
            }(c.conn, head));
        EXPECT_EQ(n, whole.size());
        EXPECT_EQ(p.receive(n), whole.substr(0, n));
    }
}

}  // namespace
}  // namespace vkch::net
