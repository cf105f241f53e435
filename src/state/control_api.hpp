#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trust/secret.hpp"

// The helper's control API as its server and its callers both spell it: where it listens, its
// routes and its own header names. Written once, so that the two sides cannot drift apart.
namespace vkch::state {

/// The control server's address; its port is the state file's ControlPort.
inline constexpr char controlIP[] = "127.0.0.1";

namespace route {
/// The status page (at both paths) and its logo: open to any request that names the server;
/// the page checks its own key, given in the query parameter keyParam.
inline constexpr char page[] = "/";
inline constexpr char statusPage[] = "/status";
inline constexpr char logo[] = "/logo.png";
/// Exchanges a one-time code, given in the query parameter codeParam, for the keyed page.
inline constexpr char open[] = "/open";
inline constexpr char keyParam[] = "k";
inline constexpr char codeParam[] = "c";

/// The JSON API: every path under apiPrefix wants the control token, except a ping that
/// carries a nonce.
inline constexpr char apiPrefix[] = "/api/";
inline constexpr char ping[] = "/api/ping";
inline constexpr char pageCode[] = "/api/page-code";
inline constexpr char status[] = "/api/status";
/// The last few minutes, one sample a second (read only).
inline constexpr char history[] = "/api/history";
inline constexpr char upstream[] = "/api/upstream";
inline constexpr char clear[] = "/api/clear";
inline constexpr char autostart[] = "/api/autostart";
inline constexpr char quit[] = "/api/quit";
/// Registers this program with the browsers, as --install does (the page offers it to a
/// helper that no browser can reach).
inline constexpr char registerHost[] = "/api/register";
}  // namespace route

namespace header {
/// The control token, which every API call carries.
inline constexpr char token[] = "X-VK-Token";
/// A ping's fresh hex nonce, and the helper's answer to it: the nonce's HMAC under the token,
/// by which the helper proves itself before a caller hands it the token.
inline constexpr char nonce[] = "X-VK-Nonce";
inline constexpr char proof[] = "X-VK-Proof";
}  // namespace header

/// The helper's answer to a ping's nonce: the HMAC-SHA256 under the token of a fixed label,
/// the control port in decimal and the nonce, each ending in a newline. Only the holder of the
/// token can give it, and only for the port it was asked on.
inline std::string pingProof(std::string_view token, std::int64_t port, std::string_view nonce) {
    std::string message = "vkch control ping proof\n";
    message += std::to_string(port);
    message += '\n';
    message += nonce;
    message += '\n';
    return trust::hmacSha256Hex(token, message);
}

/// "127.0.0.1:<port>": the control server as a caller names it in Host.
inline std::string controlHost(std::int64_t port) {
    std::string s = controlIP;
    s += ':';
    s += std::to_string(port);
    return s;
}

/// "http://127.0.0.1:<port>": what every address of the control server starts with (no
/// trailing slash).
inline std::string controlBase(std::int64_t port) { return "http://" + controlHost(port); }

/// "/?k=<key>": the status page with its key, as a request target.
inline std::string keyedPage(std::string_view key) {
    std::string s = route::page;
    s += '?';
    s += route::keyParam;
    s += '=';
    s += key;
    return s;
}

/// "/open?c=<code>": the status page through a one-time code, as a request target.
inline std::string codedOpen(std::string_view code) {
    std::string s = route::open;
    s += '?';
    s += route::codeParam;
    s += '=';
    s += code;
    return s;
}

}  // namespace vkch::state
