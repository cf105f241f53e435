#pragma once

// Pieces of the SOCKS5 and HTTP front ends and of the byte relay that tests and the
// load tool reach directly; the front ends themselves are members of Proxy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/http/fields.hpp>

#include "upstream/conn.hpp"
#include "upstream/dial.hpp"
#include "upstream/upstream.hpp"

namespace vkch::localproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using upstream::Conn;
using upstream::ConnPtr;
using upstream::error_code;

// ---- SOCKS5 ----

/// The SOCKS5 reply code for a failed dial.
std::uint8_t socksCodeFor(const upstream::DialError& err);

// ---- HTTP ----

/// Host and port of "host", "host:port" or "[v6]:port"; nothing when not usable.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort);

/// 504 for an upstream time-out, 502 for every other dial failure.
unsigned httpCodeFor(const upstream::DialError& err);

/// The whole plain-text error reply for status code and text, as written to a client.
std::string httpErrText(unsigned code, std::string_view text);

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

// ---- relay ----

/// Copies src to dst until src ends or either fails; the bytes written to dst. Buffered
/// bytes of a BufConn source go first; two plain TCP sockets are joined by the platform's
/// socket-to-socket copy, anything else goes through a pooled 128 KiB buffer. Closes nothing.
asio::awaitable<std::int64_t> relay(ConnPtr dst, ConnPtr src);

/// Shuts down the sending direction of c (of the connection inside a BufConn).
void closeWrite(Conn& c);

/// The fixed size of relay buffers.
inline constexpr std::size_t relayBufferSize = 128 * 1024;

/// A process-wide pool of relay buffers; safe from any thread.
class BufferPool {
public:
    struct Deleter {
        void operator()(char* p) const;
    };
    using Buffer = std::unique_ptr<char[], Deleter>;

    /// A buffer of relayBufferSize bytes; a new one when the pool is empty.
    static Buffer take();
    /// Buffers resting in the pool now.
    static std::size_t idle();
    /// Buffers made since the start of the process.
    static std::size_t made();
};

/// An async write stream that adds every byte its inner connection reports as written to
/// the counter n, also when a write fails part-way.
class CountWriter {
public:
    using executor_type = Conn::executor_type;

    CountWriter(Conn& inner, std::atomic<std::int64_t>& counter) : w(inner), n(counter) {}
    executor_type get_executor() { return w.get_executor(); }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {},
                                             std::size_t k = 0) mutable {
                if (!started) {
                    started = true;
                    w.async_write_some(buffers, std::move(self));
                    return;
                }
                n.fetch_add(static_cast<std::int64_t>(k), std::memory_order_relaxed);
                self.complete(ec, k);
            },
            token, w);
    }

private:
    Conn& w;
    std::atomic<std::int64_t>& n;
};

}  // namespace vkch::localproxy
