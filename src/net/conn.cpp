#include "net/conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace vkch::net {

TcpConn::TcpConn(tcp::socket s) : stream(std::move(s)) {}

// The type-erased handler's executor lacks properties Beast's stream asks for, so the
// completion is bound to the stream's own executor (the same network thread).
void TcpConn::readSome(asio::mutable_buffer b, Handler h) {
    stream.async_read_some(b, asio::bind_executor(stream.get_executor(), std::move(h)));
}

void TcpConn::writeSome(asio::const_buffer b, Handler h) {
    stream.async_write_some(b, asio::bind_executor(stream.get_executor(), std::move(h)));
}

void TcpConn::writeGathered(const Gather& g, Handler h) {
    stream.async_write_some(g, asio::bind_executor(stream.get_executor(), std::move(h)));
}

void TcpConn::closeWrite() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpConn::close() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
}

void TcpConn::setDeadline(Clock::time_point t) { stream.expires_at(t); }
void TcpConn::clearDeadline() { stream.expires_never(); }

BufConn::BufConn(std::shared_ptr<Conn> innerConn, beast::flat_buffer buffered)
    : inner(std::move(innerConn)), buf(std::move(buffered)) {}

void BufConn::readSome(asio::mutable_buffer b, Handler h) {
    if (buf.size() == 0) {
        inner->async_read_some(b, std::move(h));
        return;
    }
    std::size_t n = asio::buffer_copy(b, buf.data());
    buf.consume(n);
    if (buf.size() == 0) {
        // Drained: the reader's memory is not kept for the rest of a long tunnel.
        buf.shrink_to_fit();
    }
    // Completion handlers must never run inside the initiating call.
    asio::post(
        inner->get_executor(),
        asio::bind_executor(inner->get_executor(), asio::append(std::move(h), error_code{}, n)));
}

void BufConn::writeSome(asio::const_buffer b, Handler h) {
    inner->async_write_some(b, std::move(h));
}

void BufConn::writeGathered(const Gather& g, Handler h) {
    inner->async_write_some(g, std::move(h));
}

ConnPtr withBuffered(ConnPtr conn, beast::flat_buffer buffered) {
    if (buffered.size() == 0) {
        return conn;
    }
    return std::make_unique<BufConn>(std::move(conn), std::move(buffered));
}

}  // namespace vkch::net
