/*
 * Builds the CONNECT request for an HTTP proxy and turns the status of its reply into success or
 * an error. The login is sent only when the username is not empty.
 */
#include "upstream/connect_client.hpp"

#include "net/host_port.hpp"
#include "util/base64.hpp"
#include "util/version.hpp"

namespace vkch::upstream {

bool safeTargetHost(std::string_view host) {
    for (char ch : host) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
        // test below.
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string proxyAuthorization(const Upstream& u) {
    if (u.Username.empty()) {
        return {};
    }
    return "Basic " + util::base64Encode(u.Username + ":" + u.Password);
}

std::string connectRequest(const Upstream& u, std::string_view host, std::uint16_t port) {
    std::string target = net::joinHostPort(host, port);
    std::string req;
    req.reserve(160 + u.Username.size() * 2 + u.Password.size() * 2);
    req += "CONNECT " + target + " HTTP/1.1\r\n";
    req += "Host: " + target + "\r\n";
    if (!u.Username.empty()) {
        req += "Proxy-Authorization: " + proxyAuthorization(u) + "\r\n";
    }
    req += "User-Agent: VarnockConnectHelper/";
    req += vkch::version;
    // The second CRLF is the empty line that ends the request's headers.
    req += "\r\n\r\n";
    return req;
}

std::optional<UpstreamError> connectReplyError(unsigned status) {
    if (status >= 200 && status <= 299) {
        return std::nullopt;
    }
    // 407 concerns the proxy's own login, so it is caught before the remaining codes are read as
    // target errors.
    if (status == 407) {
        return upstreamError(Failure::httpBadLogin);
    }
    return httpTargetError(status);
}

}  // namespace vkch::upstream
