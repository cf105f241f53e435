#include "net/socket_copy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "run_task.hpp"

namespace vkch::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets: near belongs to the copy (on the test's loop), far
// to a peer thread that uses it blocking.
struct Link {
    tcp::socket near;
    tcp::socket far;
};

Link connect(asio::io_context& nearIo, asio::io_context& farIo, int farReceiveBuffer = 0) {
    tcp::acceptor acc(nearIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(farIo);
    far.open(tcp::v4());
    if (farReceiveBuffer > 0) {
        far.set_option(tcp::socket::receive_buffer_size(farReceiveBuffer));
    }
    far.connect(acc.local_endpoint());
    return {acc.accept(), std::move(far)};
}

// Bytes whose value depends on their place, so a chunk out of order, lost or doubled shows.
std::string numbered(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return s;
}

std::string readToEnd(tcp::socket& s) {
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
}

// A direction first copies through a buffer and turns to splice once it has moved enough;
// the bytes arrive whole and in order on either side of the switch, also when the
// destination takes them slowly, and the count is what arrived.
TEST(SocketCopy, EveryByteArrivesInOrderAcrossTheSwitchToSplice) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t chunk;      // the writer's write size
        int destinationBuffer;  // send buffer of the copy's destination and receive buffer of
                                // its peer; 0 keeps the system's
    };
    const Case cases[] = {
        {"a request and nothing more", 100, 100, 0},
        {"just short of the switch", 256 * 1024 - 1, 4096, 0},
        {"the switch inside one write", 1 << 20, 200 * 1024 + 3, 0},
        {"many small writes past the switch", 700 * 1024, 1000, 0},
        {"a destination that takes little at a time", 1 << 20, 64 * 1024, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::io_context peers;
        auto in = connect(io, peers);
        auto out = connect(io, peers, c.destinationBuffer);
        if (c.destinationBuffer > 0) {
            out.near.set_option(tcp::socket::send_buffer_size(c.destinationBuffer));
        }
        const auto data = numbered(c.size);
        std::thread writer([&] {
            boost::system::error_code ec;
            for (std::size_t at = 0; at < data.size() && !ec; at += c.chunk) {
                asio::write(in.far, asio::buffer(data.data() + at, std::min(c.chunk, c.size - at)),
                            ec);
            }
            in.far.shutdown(tcp::socket::shutdown_send, ec);
        });
        std::string got;
        std::thread reader([&] { got = readToEnd(out.far); });

        auto r = testing::runTask(io, socketCopy(out.near, in.near));
        out.near.shutdown(tcp::socket::shutdown_send);
        writer.join();
        reader.join();
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.written, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(got.size(), c.size);
        EXPECT_TRUE(got == data);
    }
}

// A failing side ends the copy at once, before or after the switch, with the bytes that
// reached the destination counted and none out of order.
TEST(SocketCopy, EndsWhenEitherSideFails) {
    struct Case {
        const char* name;
        std::size_t before;  // bytes the source sends before its side fails
        bool sourceResets;   // else the destination's peer resets at the start
    };
    const Case cases[] = {
        {"source resets in the buffered phase", 10 * 1024, true},
        {"source resets after the switch", 600 * 1024, true},
        {"destination gone", 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::io_context peers;
        auto in = connect(io, peers);
        auto out = connect(io, peers);
        const auto data = numbered(c.before);
        const tcp::socket::linger resetOnClose(true, 0);
        if (!c.sourceResets) {
            out.far.set_option(resetOnClose);
            out.far.close();
        }
        std::thread writer([&] {
            boost::system::error_code ec;
            asio::write(in.far, asio::buffer(data), ec);
            if (c.sourceResets) {
                in.far.set_option(resetOnClose, ec);
                in.far.close(ec);
            }
        });
        std::string got;
        std::thread reader([&] {
            if (out.far.is_open()) {
                got = readToEnd(out.far);
            }
        });

        auto r = testing::runTask(io, socketCopy(out.near, in.near));
        // The writer may be stuck on a source the copy no longer reads.
        in.near.close();
        out.near.close();
        writer.join();
        reader.join();
        EXPECT_TRUE(r.finished);
        if (c.sourceResets) {
            EXPECT_EQ(r.written, static_cast<std::int64_t>(got.size()));
            EXPECT_TRUE(got == data.substr(0, got.size()));
        } else {
            EXPECT_LT(r.written, static_cast<std::int64_t>(c.before));
        }
    }
}

}  // namespace
}  // namespace vkch::net
