#pragma once

// The byte relay: a tunnel's two directions joined, and the pooled buffers and counting
// writer that the HTTP front end's forwarding shares. Internal to localproxy/.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>

#include "localproxy/core.hpp"
#include "net/conn.hpp"

namespace vkch::localproxy {

/// Joins a tunnel's two connections and counts its bytes; closes both before returning.
/// A tunnel opened under settings that are no longer current carries nothing.
asio::awaitable<void> pipe(Core& px, Tunnel t);

/// Copies src to dst until src ends or either fails; the bytes written to dst. Buffered
/// bytes of a BufConn source go first; two plain TCP sockets are joined by the platform's
/// socket-to-socket copy where it has one, anything else goes through a pooled 128 KiB
/// buffer. Closes nothing. moved, when given, grows by the bytes written as they go.
asio::awaitable<std::int64_t> relay(ConnPtr dst, ConnPtr src,
                                    std::atomic<std::int64_t>* moved = nullptr);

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
