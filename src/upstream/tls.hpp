#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/errors.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;

/// Which application protocols a TLS client offers by ALPN.
enum class Alpn : std::uint8_t {
    none,        ///< none: the server speaks what it speaks (HTTP/1.1 for a proxy)
    h2OrHttp11,  ///< "h2", then "http/1.1"
};

/// The application protocol the server of a TLS connection chose.
enum class AppProtocol : std::uint8_t {
    unnamed,  ///< none offered, or the server chose none
    http11,   ///< "http/1.1"
    h2,       ///< "h2"
};

/// Runs a TLS client handshake over tcpConn (a plain TCP connection, which it takes over):
/// server name serverName (sent as SNI unless it is an IP literal, and always checked
/// against the certificate), TLS 1.2 or later, the chain verified against the system's
/// trusted roots, the protocols of offer proposed. A session kept from an earlier
/// connection to the same server name and port is resumed where the server allows it. The
/// handshake ends with a failure once deadline passes. Returns the TLS connection with no
/// deadline set; on any failure ("protocol", "TLS handshake with upstream proxy failed")
/// tcpConn is closed.
asio::awaitable<Result<ConnPtr>> tlsClientHandshake(ConnPtr tcpConn, std::string serverName,
                                                    Clock::time_point deadline,
                                                    Alpn offer = Alpn::none);

/// The protocol the server chose on tls, a connection tlsClientHandshake returned; unnamed
/// for any other connection.
AppProtocol chosenProtocol(net::Conn& tls);

/// For benchmarks: drops the sessions kept for resumption, so that the next handshakes are
/// full ones. SChannel keeps its sessions itself and cannot be told to forget them: there
/// it does nothing.
void forgetTlsSessionsForTesting();

}  // namespace vkch::upstream
