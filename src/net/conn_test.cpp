#include "net/conn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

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

// What one read on the Conn under test came to.
struct ReadResult {
    error_code ec;
    std::string got;
    bool open = false;
};

asio::awaitable<ReadResult> readOnce(std::shared_ptr<TcpConn> c) {
    std::array<char, 16> b{};
    auto [ec, n] =
        co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    ReadResult r;
    r.ec = ec;
    r.got.assign(b.data(), n);
    r.open = c->socket().is_open();
    co_return r;
}

// While the read is under way: calls during, then has the peer send "x" after a while.
asio::awaitable<void> peerSendsLater(tcp::socket& peer, std::function<void()> during,
                                     std::chrono::milliseconds after) {
    during();
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // The read may have timed out and closed its side: the peer's write may fail then.
    co_await asio::async_write(peer, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
}

// A deadline applies to the operations started after it is set, as on a Beast stream (the
// TLS connections keep one): one that must wait past it fails with beast::error::timeout
// and closes the socket; one started before it, or after it was cleared or moved later,
// does not time out.
TEST(TcpConnDeadline, AppliesToTheOperationsStartedUnderIt) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    using Set = std::function<void(TcpConn&)>;
    struct Case {
        const char* name;
        Set before;  ///< before the read starts
        Set during;  ///< while it is under way
        bool timesOut;
    } cases[] = {
        {"a read that must wait past its deadline",
         [](TcpConn& c) { c.setDeadline(Clock::now() + 50ms); }, [](TcpConn&) {}, true},
        {"a deadline set while a read is under way", [](TcpConn&) {},
         [](TcpConn& c) { c.setDeadline(Clock::now() + 20ms); }, false},
        {"a deadline cleared before the read",
         [](TcpConn& c) {
             c.setDeadline(Clock::now() + 20ms);
             c.clearDeadline();
         },
         [](TcpConn&) {}, false},
        {"a deadline moved later before the read",
         [](TcpConn& c) {
             c.setDeadline(Clock::now() + 20ms);
             c.setDeadline(Clock::now() + 30s);
         },
         [](TcpConn&) {}, false},
        {"a deadline cleared while its read is under way",
         [](TcpConn& c) { c.setDeadline(Clock::now() + 50ms); },
         [](TcpConn& c) { c.clearDeadline(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        c.before(*p.conn);
        auto r = testing::runTask(p.io, [](Pair& pr, Set during) -> asio::awaitable<ReadResult> {
            auto conn = pr.conn;
            co_return co_await (readOnce(conn) && peerSendsLater(
                                                      pr.peer, [&] { during(*conn); }, 300ms));
        }(p, c.during));
        if (c.timesOut) {
            EXPECT_EQ(r.ec, beast::error::timeout) << r.ec.message();
            EXPECT_FALSE(r.open);
        } else {
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_EQ(r.got, "x");
            EXPECT_TRUE(r.open);
        }
    }
}

// Started past its deadline, an operation still gets what the socket can do at once; only
// waiting fails.
TEST(TcpConnDeadline, PastItWhatTheSocketCanDoAtOnceStillHappens) {
    Pair p;
    asio::write(p.peer, asio::buffer("hi", 2));
    while (p.conn->socket().available() < 2) {
        std::this_thread::yield();
    }
    p.conn->setDeadline(Clock::now() - std::chrono::milliseconds(1));
    auto first = testing::runTask(p.io, readOnce(p.conn));
    EXPECT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(first.got, "hi");
    auto sent =
        testing::runTask(p.io, [](std::shared_ptr<TcpConn> c) -> asio::awaitable<std::size_t> {
            co_return co_await asio::async_write(*c, asio::buffer("ok", 2), asio::use_awaitable);
        }(p.conn));
    EXPECT_EQ(sent, 2U);
    EXPECT_EQ(p.receive(2), "ok");
    auto second = testing::runTask(p.io, readOnce(p.conn));
    EXPECT_EQ(second.ec, beast::error::timeout) << second.ec.message();
}

}  // namespace
}  // namespace vkch::net
