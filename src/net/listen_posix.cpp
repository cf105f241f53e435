/*
 * Turns on address reuse for an acceptor, reporting failure through ec.
 */
#include "net/listen.hpp"

namespace vkch::net {

void reuseButExclusive(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
    a.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace vkch::net
