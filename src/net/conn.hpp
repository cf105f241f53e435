#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vkch::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

/// Whether s has nothing to read and its peer has not closed it (nor reset it), asked
/// without waiting and without taking anything.
bool socketQuiet(tcp::socket& s);

/// One byte stream to a peer: plain TCP, TLS over TCP, or a BufConn over either.
/// Models Asio's AsyncReadStream and AsyncWriteStream, so Asio and Beast algorithms run
/// on it; one read and one write may be in flight at the same time. Whoever holds the
/// last reference closes it (ConnPtr); whoever is said to close it calls close().
class Conn {
public:
    using executor_type = asio::any_io_executor;

    virtual ~Conn() = default;
    virtual executor_type get_executor() = 0;

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { readSome(b, std::move(handler)); },
            token, firstBuffer<asio::mutable_buffer>(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Gather& g) { writeGathered(g, std::move(handler)); }, token,
            leadingBuffers(buffers));
    }

    /// Shuts down the sending direction only (TLS first sends its closure alert).
    /// Errors are ignored.
    virtual void closeWrite() = 0;
    /// Closes the connection; pending operations fail. Calling it again does nothing.
    virtual void close() = 0;
    /// Reads and writes started from now on fail with a time-out once t has passed.
    virtual void setDeadline(Clock::time_point t) = 0;
    virtual void clearDeadline() = 0;

    /// Whether the far side has neither sent anything nor closed the connection, found out
    /// without waiting. Only for a connection with no read in flight. A check that finds
    /// otherwise may have taken bytes, so the connection is then fit only to close. Kinds
    /// that cannot tell answer false.
    virtual bool peerQuiet() { return false; }

    /// The socket itself when this is plain TCP with nothing layered over it, else nullptr.
    virtual tcp::socket* plainSocket() { return nullptr; }
    /// The TCP socket at the bottom of the layers (for options and addresses), or nullptr.
    virtual tcp::socket* tcpSocket() = 0;

protected:
    using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
    /// The leading buffers of a sequence, in order, the unused places empty. A message head
    /// comes as a buffer per line or field: written one at a time, each would be a system call
    /// and a packet of its own.
    using Gather = std::array<asio::const_buffer, 16>;

    virtual void readSome(asio::mutable_buffer b, Handler h) = 0;
    virtual void writeSome(asio::const_buffer b, Handler h) = 0;
    /// Writes some of g's bytes, from its start. Kinds that cannot write several buffers at
    /// once write from the first non-empty one.
    virtual void writeGathered(const Gather& g, Handler h) {
        writeSome(firstBuffer<asio::const_buffer>(g), std::move(h));
    }

private:
    template <class Seq>
    static Gather leadingBuffers(const Seq& seq) {
        Gather g;
        auto out = g.begin();
        for (auto it = asio::buffer_sequence_begin(seq);
             it != asio::buffer_sequence_end(seq) && out != g.end(); ++it) {
            *out++ = asio::const_buffer(*it);
        }
        return g;
    }

    // Read/write-some semantics allow transferring from the first non-empty buffer only.
    template <class Buffer, class Seq>
    static Buffer firstBuffer(const Seq& seq) {
        for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq);
             ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return Buffer();
    }
};

struct DeadlineWatch;

/// A plain TCP connection. A deadline has state of its own only while one is set, so an
/// open tunnel's connection holds little more than its socket.
class TcpConn final : public Conn {
public:
    explicit TcpConn(tcp::socket s);
    ~TcpConn() override;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    executor_type get_executor() override { return sock.get_executor(); }
    void closeWrite() override;
    void close() override;
    /// As on a Beast stream, t applies to the operations started after it is set: once t
    /// passes with one of them under way, or when one starts after t, the socket is closed
    /// and that operation fails with beast::error::timeout.
    void setDeadline(Clock::time_point t) override;
    void clearDeadline() override;
    bool peerQuiet() override { return socketQuiet(sock); }
    tcp::socket* plainSocket() override { return &sock; }
    tcp::socket* tcpSocket() override { return &sock; }

    /// The socket itself. Moving it out leaves this connection valid and closed.
    tcp::socket& socket() { return sock; }

    /// Connects the socket (opening it first) to ep, within the deadline set.
    template <class Token>
    auto async_connect(const tcp::endpoint& ep, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, const tcp::endpoint& e) { connectTo(e, std::move(handler)); },
            token, ep);
    }

protected:
    void readSome(asio::mutable_buffer b, Handler h) override;
    void writeSome(asio::const_buffer b, Handler h) override;
    void writeGathered(const Gather& g, Handler h) override;

private:
    void connectTo(const tcp::endpoint& ep, asio::any_completion_handler<void(error_code)> h);
    /// Stops the timer and lets the watch go: operations under way carry on without a
    /// deadline.
    void dropWatch();

    tcp::socket sock;
    Clock::time_point deadline = Clock::time_point::max();  ///< for operations started now
    std::shared_ptr<DeadlineWatch> watch;  ///< made by the first operation under a deadline
};

/// A connection whose reads first hand out the bytes its buffered reader already holds,
/// then read from the wrapped connection. Writes, deadlines and closing go straight to the
/// wrapped connection.
class BufConn final : public Conn {
public:
    BufConn(std::shared_ptr<Conn> inner, beast::flat_buffer buffered);
    executor_type get_executor() override { return inner->get_executor(); }
    void closeWrite() override { inner->closeWrite(); }
    void close() override { inner->close(); }
    void setDeadline(Clock::time_point t) override { inner->setDeadline(t); }
    void clearDeadline() override { inner->clearDeadline(); }
    bool peerQuiet() override { return buf.size() == 0 && inner->peerQuiet(); }
    tcp::socket* tcpSocket() override { return inner->tcpSocket(); }

    /// Bytes still waiting in the buffer.
    std::size_t buffered() const { return buf.size(); }
    /// The wrapped connection itself; only sensible to use alone once nothing is buffered.
    const std::shared_ptr<Conn>& wrappedPtr() const { return inner; }

protected:
    void readSome(asio::mutable_buffer b, Handler h) override;
    void writeSome(asio::const_buffer b, Handler h) override;
    void writeGathered(const Gather& g, Handler h) override;

private:
    std::shared_ptr<Conn> inner;
    beast::flat_buffer buf;
};

using ConnPtr = std::shared_ptr<Conn>;

/// Wraps conn in a BufConn when buffered holds bytes; otherwise returns conn itself.
ConnPtr withBuffered(ConnPtr conn, beast::flat_buffer buffered);

}  // namespace vkch::net
