#pragma once

// The HTTP front end: CONNECT tunnels, forwarded requests in absolute form, upgrades.
// Internal to localproxy/.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include "localproxy/core.hpp"
#include "upstream/errors.hpp"

namespace vkch::localproxy {

/// HTTP side, for a client whose first byte (in reader) is not 5. A granted CONNECT or
/// upgrade comes back as a tunnel for the caller to pipe; the forwarding connection is
/// closed before returning, and the caller closes the client.
asio::awaitable<std::optional<Tunnel>> serveHTTP(Core& px, ConnPtr client,
                                                 beast::flat_buffer reader);

/// 504 for an upstream time-out, 502 for every other dial failure.
unsigned httpCodeFor(const upstream::UpstreamError& err);

/// Checks a request's Basic proxy credentials against the local key.
bool proxyAuthOK(const Core& px, const beast::http::fields& h);

/// The whole plain-text error reply for status code and text, as written to a client; with a
/// Proxy-Status value when one is given.
std::string httpErrText(unsigned code, std::string_view text, std::string_view proxyStatus = {});

/// The error type (RFC 9209) that tells tools why a dial failed: connection_timeout for a
/// time-out, connection_refused for a destination that refused the upstream, and so on.
std::string_view proxyErrorType(const upstream::UpstreamError& err);

/// A Proxy-Status value naming this helper, the error type and, as details, the text.
std::string proxyStatus(std::string_view errorType, std::string_view details);

/// The 407 reply; keepAlive chooses the word of its Connection headers.
std::string proxyAuthRequired(bool keepAlive);

/// True when the headers ask to switch protocols (Upgrade set, Connection names upgrade).
bool isUpgrade(const beast::http::fields& h);

/// Splits an absolute request target "scheme://authority/path?query" into the lower-cased
/// scheme, the authority (any user info dropped) and the origin-form rest ("/" when empty).
struct AbsoluteURI {
    std::string scheme;
    std::string authority;
    std::string originForm;
};
std::optional<AbsoluteURI> parseAbsoluteURI(std::string_view target);

}  // namespace vkch::localproxy
