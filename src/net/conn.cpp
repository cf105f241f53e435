#include "net/conn.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace vkch::net {

// The time-outs of the operations under way, apart from their connection: those
// operations and the timer's wait hold it. As on a Beast stream, an operation keeps the
// deadline in force when it started; one timer serves both directions, where a Beast
// stream arms a timer for each operation.
struct DeadlineWatch {
    explicit DeadlineWatch(tcp::socket& s) : timer(s.get_executor()), sock(&s) {}

    static constexpr std::size_t reading = 0;
    static constexpr std::size_t writing = 1;

    asio::steady_timer timer;
    tcp::socket* sock;  ///< null once the connection is gone
    std::array<Clock::time_point, 2> due{Clock::time_point::max(), Clock::time_point::max()};
    std::array<bool, 2> timedOut{false, false};
    std::uint64_t waits = 0;  ///< waits started; only the latest acts
    Clock::time_point waitingFor = Clock::time_point::max();

    bool idle() const {
        return due[reading] == Clock::time_point::max() && due[writing] == Clock::time_point::max();
    }
};

namespace {

// Has the timer wait for the earliest operation's deadline, unless it already waits for
// that or an earlier time.
void watchDeadline(const std::shared_ptr<DeadlineWatch>& w) {
    const auto next = std::min(w->due[DeadlineWatch::reading], w->due[DeadlineWatch::writing]);
    if (next == Clock::time_point::max() || w->waitingFor <= next) {
        return;
    }
    const auto mine = ++w->waits;
    w->waitingFor = next;
    w->timer.expires_at(next);
    w->timer.async_wait([w, mine](const error_code& ec) {
        if (ec || mine != w->waits) {
            return;
        }
        w->waitingFor = Clock::time_point::max();
        if (w->sock == nullptr) {
            return;
        }
        const auto now = Clock::now();
        bool expired = false;
        for (std::size_t d : {DeadlineWatch::reading, DeadlineWatch::writing}) {
            if (w->due[d] <= now) {
                w->timedOut[d] = true;
                expired = true;
            }
        }
        if (!expired) {
            watchDeadline(w);
            return;
        }
        error_code ignored;
        w->sock->close(ignored);
    });
}

// Starts an operation in direction d through start(handler) under deadline, if there is
// one (not Clock::time_point::max()). One started past its deadline still gets what the
// socket can do at once, as on a Beast stream; it fails only if it would have to wait.
template <class H, class Start>
void underDeadline(std::shared_ptr<DeadlineWatch>& watch, tcp::socket& sock,
                   Clock::time_point deadline, std::size_t d, H h, Start start) {
    // The type-erased handler's executor lacks properties Asio asks for, so the completion
    // is bound to the socket's own executor (the same network thread).
    auto ex = sock.get_executor();
    if (deadline == Clock::time_point::max()) {
        start(asio::bind_executor(ex, std::move(h)));
        return;
    }
    if (!watch) {
        watch = std::make_shared<DeadlineWatch>(sock);
    }
    watch->due[d] = deadline;
    watch->timedOut[d] = false;
    watchDeadline(watch);
    auto slot = asio::get_associated_cancellation_slot(h);
    start(asio::bind_cancellation_slot(
        slot, asio::bind_executor(
                  ex, [w = watch, d, h = std::move(h)](error_code ec, auto... rest) mutable {
                      w->due[d] = Clock::time_point::max();
                      if (ec && w->timedOut[d]) {
                          ec = beast::error::timeout;
                      }
                      std::move(h)(ec, rest...);
                  })));
}

}  // namespace

TcpConn::TcpConn(tcp::socket s) : sock(std::move(s)) {}

TcpConn::~TcpConn() { dropWatch(); }

void TcpConn::readSome(asio::mutable_buffer b, Handler h) {
    underDeadline(watch, sock, deadline, DeadlineWatch::reading, std::move(h),
                  [&](auto handler) { sock.async_read_some(b, std::move(handler)); });
}

void TcpConn::writeSome(asio::const_buffer b, Handler h) {
    underDeadline(watch, sock, deadline, DeadlineWatch::writing, std::move(h),
                  [&](auto handler) { sock.async_write_some(b, std::move(handler)); });
}

void TcpConn::writeGathered(const Gather& g, Handler h) {
    underDeadline(watch, sock, deadline, DeadlineWatch::writing, std::move(h),
                  [&](auto handler) { sock.async_write_some(g, std::move(handler)); });
}

void TcpConn::connectTo(const tcp::endpoint& ep, asio::any_completion_handler<void(error_code)> h) {
    underDeadline(watch, sock, deadline, DeadlineWatch::writing, std::move(h),
                  [&](auto handler) { sock.async_connect(ep, std::move(handler)); });
}

void TcpConn::closeWrite() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpConn::close() {
    dropWatch();
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

void TcpConn::setDeadline(Clock::time_point t) { deadline = t; }

void TcpConn::clearDeadline() {
    deadline = Clock::time_point::max();
    // Operations under way keep theirs; with none, the watch's memory goes now rather than
    // with the connection.
    if (watch && watch->idle()) {
        dropWatch();
    }
}

void TcpConn::dropWatch() {
    if (!watch) {
        return;
    }
    watch->sock = nullptr;
    watch->timer.cancel();
    watch.reset();
}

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
