#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

// Every failure to reach or use the upstream proxy: one code table and one message table.
namespace vkch::upstream {

/// What went wrong, as callers must tell it apart.
enum class ErrorCode : std::uint8_t {
    noUpstream,   ///< no upstream proxy is set
    timeout,      ///< the upstream proxy did not answer in time
    unreachable,  ///< no connection to the upstream proxy, or it closed the one we had
    protocol,     ///< the upstream proxy's answers are not what its type speaks
    auth,         ///< the login does not fit the upstream proxy
    target,       ///< the upstream proxy works but did not reach the destination
};

/// The code as users and the statistics see it: "no-upstream", "timeout", "unreachable",
/// "protocol", "auth", "target".
std::string_view codeText(ErrorCode c);
/// The code whose codeText is text; nothing for any other text.
std::optional<ErrorCode> codeFromText(std::string_view text);

/// What a person can do about a failure of this code, in plain lower-case words ("check the
/// proxy login in the extension" for auth). The page, the tray, the browser's error reply
/// and the log all say it the same way.
std::string_view hint(ErrorCode c);

/// The failures whose message is fixed.
enum class Failure : std::uint8_t {
    noUpstream,          ///< no upstream proxy set: choose one in the Varnock Connect extension
    proxyTimeout,        ///< upstream proxy did not answer
    proxyUnreachable,    ///< cannot reach upstream proxy
    tlsHandshake,        ///< TLS handshake with upstream proxy failed
    upstreamClosed,      ///< upstream closed the connection (a write failed)
    notSocks,            ///< upstream is not a SOCKS5 proxy
    notSocksNoGreeting,  ///< upstream is not a SOCKS5 proxy (no greeting reply)
    unsupportedMethod,   ///< upstream chose an unsupported SOCKS5 method
    closedAfterRequest,  ///< upstream closed the connection after the request
    badSocksReply,       ///< bad SOCKS5 reply
    socksNeedsLogin,     ///< upstream SOCKS5 proxy requires a username and password
    socksRefusedLogins,  ///< upstream SOCKS5 proxy refused all login methods
    socksBadLogin,       ///< upstream SOCKS5 proxy rejected the username or password
    closedDuringLogin,   ///< upstream closed the connection during login
    notHttpProxy,        ///< upstream is not an HTTP proxy (bad CONNECT reply)
    httpBadLogin,        ///< upstream HTTP proxy rejected the username or password
    invalidTarget,       ///< invalid target host (refused before anything is sent)
    settingsChanged,     ///< upstream settings changed (while the dial was under way)
};

/// A failure to reach or use the upstream proxy: a code and a message for the user, never
/// an operating system's text. Callers branch on Code (and SocksReply), never on Msg.
struct UpstreamError {
    ErrorCode Code = ErrorCode::protocol;
    std::string Msg;
    /// For a "target" failure answered by a SOCKS5 upstream: its reply code (1 to 255);
    /// 0 for every other failure.
    std::uint8_t SocksReply = 0;

    /// The code's text, ": ", the message.
    std::string Error() const;
    bool operator==(const UpstreamError&) const = default;
};

/// What every operation that reaches through the upstream returns: its value, or the
/// UpstreamError that says why there is none.
template <class T>
using Result = boost::system::result<T, UpstreamError>;

/// The error of a failure with a fixed message.
UpstreamError upstreamError(Failure f);
/// ("target", socksReplyText(reply)) carrying the reply code.
UpstreamError socksTargetError(std::uint8_t reply);
/// ("target", "upstream HTTP proxy answered <status>").
UpstreamError httpTargetError(unsigned status);

/// The user's text for a SOCKS5 failure reply code ("upstream: connection refused by
/// target" for 5, ...; "upstream: SOCKS5 error <n>" for codes without a name).
std::string socksReplyText(std::uint8_t code);

/// The shared "no-upstream" error, returned by every dial while no upstream is set.
const UpstreamError& errNoUpstream();

}  // namespace vkch::upstream
