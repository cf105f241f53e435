/*
 * Turns host and port text into values and back. splitHostPort first finds where the host ends, by
 * the closing bracket or by the last colon, and then either takes the default port or has
 * parsePort check the written one. Text that cannot be used gives an empty optional. joinHostPort
 * writes the form that splitHostPort reads, while ipLiteral leaves the address grammar to Asio and
 * isIPLiteral only asks whether it succeeded.
 */
#include "net/host_port.hpp"

namespace vkch::net {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view p) {
    // The cap of five digits keeps v at 99999 or less, so the sum cannot overflow. Leading zeros
    // count towards it: "00080" is 80, "000080" is refused.
    if (p.empty() || p.size() > 5) {
        return std::nullopt;
    }
    unsigned v = 0;
    for (char ch : p) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v < 1 || v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<boost::asio::ip::address> ipLiteral(std::string_view text) {
    // Windows' parser also takes "[::1]"; a literal never carries brackets or a zone.
    if (text.empty() || text.find_first_of("%[]") != std::string_view::npos) {
        return std::nullopt;
    }
    // With an error_code, make_address reports bad text through ec instead of throwing.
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
    // The host must come without brackets, as one already in them would get a second pair. The
    // port is written as given, with no range check.
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

std::optional<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort) {
    std::string_view host;
    std::string_view port;
    bool missingPort = false;
    if (!text.empty() && text.front() == '[') {
        auto end = text.find(']');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        // The size is compared first, so text[end + 1] is not read past the end.
        if (end + 1 == text.size() || text[end + 1] != ':') {
            missingPort = true;
        } else {
            // For "[::1]:1080", end is 4: the host is the 3 characters from 1, the port starts at
            // 6.
            host = text.substr(1, end - 1);
            port = text.substr(end + 2);
            if (host.find_first_of("[]") != std::string_view::npos ||
                port.find_first_of("[]") != std::string_view::npos) {
                return std::nullopt;
            }
        }
    } else {
        // Splitting at the last colon turns a bare "2001:db8::1" into "2001:db8:" and "1"; the
        // colon left in the host then gives it away.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            missingPort = true;
        } else {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) {
                return std::nullopt;  // an IPv6 address needs brackets
            }
            if (text.find_first_of("[]") != std::string_view::npos) {
                return std::nullopt;
            }
        }
    }
    if (missingPort) {
        // Brackets come off before the length is measured, so they do not count towards
        // maxHostLength, and "[]" ends up empty and is refused.
        std::string_view h = text;
        while (!h.empty() && (h.front() == '[' || h.front() == ']')) {
            h.remove_prefix(1);
        }
        while (!h.empty() && (h.back() == '[' || h.back() == ']')) {
            h.remove_suffix(1);
        }
        if (h.empty() || h.size() > maxHostLength) {
            return std::nullopt;
        }
        return HostPort{std::string(h), defaultPort};
    }
    // A colon with nothing after it lands here with an empty port and is refused; it does not fall
    // back to defaultPort.
    auto p = parsePort(port);
    if (!p || host.empty() || host.size() > maxHostLength) {
        return std::nullopt;
    }
    return HostPort{std::string(host), *p};
}

}  // namespace vkch::net
