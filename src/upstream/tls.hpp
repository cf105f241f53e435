#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/errors.hpp"

namespace vkch::upstream {

namespace asio = boost::asio;
using net::Clock;
using net::ConnPtr;

/// Runs a TLS client handshake over tcpConn (a plain TCP connection, which it takes over):
/// server name serverName (sent as SNI unless it is an IP literal, and always checked
/// against the certificate), TLS 1.2 or later, the chain verified against the system's
/// trusted roots. The handshake ends with a failure once deadline passes. Returns the TLS
/// connection with no deadline set; on any failure ("protocol", "TLS handshake with
/// upstream proxy failed") tcpConn is closed.
asio::awaitable<Result<ConnPtr>> tlsClientHandshake(ConnPtr tcpConn, std::string serverName,
                                                    Clock::time_point deadline);

}  // namespace vkch::upstream
