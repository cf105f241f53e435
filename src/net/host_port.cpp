#include "net/host_port.hpp"

namespace vkch::net {

std::optional<boost::asio::ip::address> ipLiteral(std::string_view text) {
    // Windows' parser also takes "[::1]"; a literal never carries brackets or a zone.
    if (text.empty() || text.find_first_of("%[]") != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    return a;
}

bool isIPLiteral(std::string_view text) { return ipLiteral(text).has_value(); }

std::string joinHostPort(std::string_view host, std::int64_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

}  // namespace vkch::net
