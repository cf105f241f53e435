/*
 * Takes exactly n bytes from a connection as a string; surplus bytes stay in the caller's reader,
 * so successive calls must share one reader.
 */
#include "localproxy/socks_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vkch::localproxy {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> readExact(upstream::Conn& c,
                                                      boost::beast::flat_buffer& reader,
                                                      std::size_t n) {
    // No read happens when reader already holds enough: with 4 held and n 10, a read of 50 leaves
    // 44 over.
    while (reader.size() < n) {
        auto [ec, got] =
            co_await c.async_read_some(reader.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec || got == 0) {
            co_return std::nullopt;
        }
        reader.commit(got);
    }
    std::string out(static_cast<const char*>(reader.data().data()), n);
    reader.consume(n);
    co_return out;
}

}  // namespace vkch::localproxy
