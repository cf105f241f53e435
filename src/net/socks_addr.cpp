/*
 * Converts between a host with its port and the bytes of a SOCKS5 address. Encoding picks the type
 * byte by whether the host reads as an IP literal. Parsing works out the full length from the
 * first one or two bytes, asks for that many while input is short, and decodes only once they are
 * all there.
 */
#include "net/socks_addr.hpp"

#include <boost/asio/ip/address.hpp>

#include "net/host_port.hpp"
#include "net/ip.hpp"

namespace vkch::net {
namespace {

namespace asio = boost::asio;
using util::ParseStatus;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

}  // namespace

std::string encodeSocksAddr(std::string_view host, std::int64_t port) {
    std::string out;
    auto ip = ipLiteral(host);
    if (ip) {
        ip = net::unmapped(*ip);
    }
    if (ip && ip->is_v4()) {
        auto b = ip->to_v4().to_bytes();
        out.push_back('\x01');
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (ip) {
        auto b = ip->to_v6().to_bytes();
        out.push_back('\x04');
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        // The length byte caps a name at 255 bytes; any longer name is no valid DNS name.
        std::string_view name = host.substr(0, 255);
        out.push_back('\x03');
        out.push_back(static_cast<char>(name.size()));
        out.append(name);
    }
    auto p = static_cast<std::uint16_t>(port & 0xFFFF);
    out.push_back(static_cast<char>(p >> 8));
    out.push_back(static_cast<char>(p & 0xFF));
    return out;
}

SocksAddrParse parseSocksAddr(std::string_view b) {
    SocksAddrParse r;
    if (b.empty()) {
        // Status keeps its default, needMore: the type byte alone is the least to ask for.
        r.used = 1;
        return r;
    }
    std::size_t hostEnd = 0;
    switch (byteAt(b, 0)) {
        case 1:
            hostEnd = 1 + 4;
            break;
        case 4:
            hostEnd = 1 + 16;
            break;
        case 3:
            if (b.size() < 2) {
                r.used = 2;
                return r;
            }
            // A name's length byte pushes the host back by one: 3, 3, "a.B" gives hostEnd 5 and a
            // total of 7.
            hostEnd = 2 + std::size_t{byteAt(b, 1)};
            break;
        default:
            r.status = ParseStatus::bad;
            r.used = 1;
            return r;
    }
    std::size_t total = hostEnd + 2;
    // Every index read below is under total, so this one check covers them.
    if (b.size() < total) {
        r.used = total;
        return r;
    }
    switch (byteAt(b, 0)) {
        case 1: {
            asio::ip::address_v4::bytes_type a;
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = byteAt(b, 1 + i);
            }
            r.addr.Host = asio::ip::address_v4(a).to_string();
            break;
        }
        case 4: {
            asio::ip::address_v6::bytes_type a;
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = byteAt(b, 1 + i);
            }
            r.addr.Host = net::unmapped(asio::ip::address_v6(a)).to_string();
            break;
        }
        default:
            r.addr.Host = std::string(b.substr(2, hostEnd - 2));
            break;
    }
    // byteAt yields unsigned values, so 0xFF 0xFF becomes 65535 and not a negative port.
    r.addr.Port = std::int64_t{byteAt(b, hostEnd)} << 8 | std::int64_t{byteAt(b, hostEnd + 1)};
    r.status = ParseStatus::done;
    r.used = total;
    return r;
}

}  // namespace vkch::net
