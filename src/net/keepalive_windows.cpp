// These headers must come in this order.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on

#include "net/keepalive.hpp"

namespace vkch::net {

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = static_cast<ULONG>(period.count() * 1000);
    vals.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
    DWORD returned = 0;
    ::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned,
               nullptr, nullptr);
}

}  // namespace vkch::net
