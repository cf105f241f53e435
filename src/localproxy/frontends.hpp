#pragma once

// The SOCKS5 and HTTP front ends, the byte relay and the UDP relay, with the pieces of
// them that the module's tests reach directly. Internal to localproxy/.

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

#include "localproxy/core.hpp"
#include "net/conn.hpp"
#include "upstream/upstream.hpp"

namespace vkch::localproxy {

// ---- the front ends ----

/// SOCKS5 side, for a client whose first byte (in reader) is 5. A granted CONNECT comes
/// back as a tunnel for the caller to pipe, so nothing of the handshake stays alive while
/// it runs; the caller closes the client.
asio::awaitable<std::optional<Tunnel>> serveSocks(Core& px, ConnPtr client,
                                                  beast::flat_buffer reader);
/// HTTP side, likewise for CONNECT and upgrades; closes its forwarding connection before
/// returning, and the caller closes the client.
asio::awaitable<std::optional<Tunnel>> serveHTTP(Core& px, ConnPtr client,
                                                 beast::flat_buffer reader);
/// Joins a tunnel's two connections and counts its bytes; closes both before returning.
/// A tunnel opened under settings that are no longer current carries nothing.
asio::awaitable<void> pipe(Core& px, Tunnel t);
/// Serves a SOCKS5 UDP ASSOCIATE on the client's control connection; the caller closes it.
/// Datagrams are taken only from the control connection's peer address, and only from
/// requestedPort when that is not 0.
asio::awaitable<void> udpAssociate(Core& px, ConnPtr client, beast::flat_buffer reader,
                                   std::uint16_t requestedPort);

// ---- SOCKS5 ----

/// The SOCKS5 reply code for a failed dial: the upstream's own for the target failures it
/// names, else what the failure means to the client.
std::uint8_t socksCodeFor(const upstream::UpstreamError& err);

// ---- HTTP ----

/// 504 for an upstream time-out, 502 for every other dial failure.
unsigned httpCodeFor(const upstream::UpstreamError& err);

/// Checks a request's Basic proxy credentials against the local key.
bool proxyAuthOK(const Core& px, const beast::http::fields& h);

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
/// socket-to-socket copy, anything else (and whatever that copy cannot carry, for want of a
/// pipe) goes through a pooled 128 KiB buffer. Closes nothing.
asio::awaitable<std::int64_t> relay(ConnPtr dst, ConnPtr src);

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
