/*
 * Claims an acceptor's address exclusively through a raw setsockopt call, handing Winsock's error
 * back in ec.
 */
#include <winsock2.h>

#include "net/listen.hpp"

namespace vkch::net {

void reuseButExclusive(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
    BOOL on = TRUE;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return;
    }
    // Success must overwrite any error the caller left here.
    ec.clear();
}

}  // namespace vkch::net
