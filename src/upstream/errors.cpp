/*
 * Turns failures to reach or use the upstream proxy into a code for callers and a message for
 * users. A failure with a fixed message goes through upstreamError; a proxy's refusal of the
 * destination goes through socksTargetError or httpTargetError, which build the message from the
 * proxy's reply. codeText and hint work from the code alone, so several messages share one hint.
 * The only state is the constant error behind errNoUpstream.
 */
#include "upstream/errors.hpp"

namespace vkch::upstream {

std::string_view codeText(ErrorCode c) {
    switch (c) {
        case ErrorCode::noUpstream:
            return "no-upstream";
        case ErrorCode::timeout:
            return "timeout";
        case ErrorCode::unreachable:
            return "unreachable";
        case ErrorCode::protocol:
            return "protocol";
        case ErrorCode::auth:
            return "auth";
        case ErrorCode::target:
            return "target";
    }
    // Reached only by a value outside the enum, such as one cast from a number; codeFromText does
    // not turn this text back into a code.
    return "unknown";
}

std::optional<ErrorCode> codeFromText(std::string_view text) {
    using enum ErrorCode;
    // The list repeats the enum by hand: a code left out here would have a text that never parses
    // back. The match is exact, so "auth" gives auth while "Auth" gives nothing.
    for (auto c : {noUpstream, timeout, unreachable, protocol, auth, target}) {
        if (codeText(c) == text) {
            return c;
        }
    }
    return std::nullopt;
}

std::string_view hint(ErrorCode c) {
    switch (c) {
        case ErrorCode::noUpstream:
            return "choose a proxy in the Varnock Connect extension";
        case ErrorCode::timeout:
        case ErrorCode::unreachable:
            return "check the proxy's address and port, or your network";
        case ErrorCode::protocol:
            return "check the proxy type";
        case ErrorCode::auth:
            return "check the proxy login in the extension";
        case ErrorCode::target:
            return "the proxy could not reach this site";
    }
    return "";
}

UpstreamError upstreamError(Failure f) {
    using enum ErrorCode;
    switch (f) {
        case Failure::noUpstream:
            return {noUpstream,
                    "no upstream proxy set: choose one in the Varnock Connect extension"};
        case Failure::proxyTimeout:
            return {timeout, "upstream proxy did not answer"};
        case Failure::proxyUnreachable:
            return {unreachable, "cannot reach upstream proxy"};
        case Failure::tlsHandshake:
            return {protocol, "TLS handshake with upstream proxy failed"};
        // A closed connection gets its code from the stage it happened in: unreachable here,
        // protocol after the request, auth during login. The hints differ accordingly.
        case Failure::upstreamClosed:
            return {unreachable, "upstream closed the connection"};
        case Failure::notSocks:
            return {protocol, "upstream is not a SOCKS5 proxy"};
        case Failure::notSocksNoGreeting:
            return {protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"};
        case Failure::unsupportedMethod:
            return {protocol, "upstream chose an unsupported SOCKS5 method"};
        case Failure::closedAfterRequest:
            return {protocol, "upstream closed the connection after the request"};
        case Failure::badSocksReply:
            return {protocol, "bad SOCKS5 reply"};
        case Failure::socksNeedsLogin:
            return {auth, "upstream SOCKS5 proxy requires a username and password"};
        case Failure::socksRefusedLogins:
            return {auth, "upstream SOCKS5 proxy refused all login methods"};
        case Failure::socksBadLogin:
            return {auth, "upstream SOCKS5 proxy rejected the username or password"};
        case Failure::closedDuringLogin:
            return {auth, "upstream closed the connection during login"};
        case Failure::notHttpProxy:
            return {protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"};
        case Failure::httpBadLogin:
            return {auth, "upstream HTTP proxy rejected the username or password"};
        case Failure::invalidTarget:
            return {target, "invalid target host"};
        case Failure::settingsChanged:
            return {unreachable, "upstream settings changed"};
    }
    return {protocol, "unknown failure"};
}

// The reply goes in twice, as words and as a number, so callers can tell replies apart without
// reading the message: 5 gives "upstream: connection refused by target" with SocksReply 5.
UpstreamError socksTargetError(std::uint8_t reply) {
    return {ErrorCode::target, socksReplyText(reply), reply};
}

UpstreamError httpTargetError(unsigned status) {
    return {ErrorCode::target, "upstream HTTP proxy answered " + std::to_string(status)};
}

std::string socksReplyText(std::uint8_t code) {
    switch (code) {
        case 1:
            return "upstream: general failure";
        case 2:
            return "upstream: connection not allowed";
        case 3:
            return "upstream: network unreachable";
        case 4:
            return "upstream: host unreachable";
        case 5:
            return "upstream: connection refused by target";
        case 6:
            return "upstream: TTL expired";
        case 7:
            return "upstream: command not supported";
        case 8:
            return "upstream: address type not supported";
        default:
            // Also takes 0. The byte is promoted to int, so 9 prints as "upstream: SOCKS5 error 9"
            // and not as a character.
            return "upstream: SOCKS5 error " + std::to_string(code);
    }
}

std::string UpstreamError::Error() const {
    std::string out(codeText(Code));
    out += ": ";
    out += Msg;
    return out;
}

const UpstreamError& errNoUpstream() {
    // Built once, on the first call, even when several threads arrive together; later calls return
    // the same object.
    static const UpstreamError e = upstreamError(Failure::noUpstream);
    return e;
}

}  // namespace vkch::upstream
