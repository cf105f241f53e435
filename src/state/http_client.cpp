/*
 * Offers blocking HTTP exchanges on top of Asio coroutines. Each connection has its own
 * io_context, which runs on the calling thread only while an operation is under way. connect comes
 * first and stores the port that exchange later puts into Host. Both go through Impl::run, which
 * records a failure in broken, and from then on exchange refuses to send.
 */
#include "state/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/task.hpp"

namespace vkch::state {
using util::useTuple;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpConnection::Impl {
    asio::io_context ioc;
    // Declared after ioc, which it is built on, so that it is also destroyed before it.
    beast::tcp_stream stream{ioc};
    // Kept between exchanges, because a read may take in bytes beyond the reply it was for.
    beast::flat_buffer buf;
    std::uint16_t port = 0;
    bool broken = false;

    // Runs one operation of this connection to its end on the caller's thread.
    void run(asio::awaitable<void> op, std::error_code& ec) {
        // The context counts as stopped once it has run out of work; without a restart the next
        // operation would never run.
        ioc.restart();
        // Capturing ec by reference holds because run returns only after the operation has ended.
        // An exception becomes io_error and does not reach the caller.
        asio::co_spawn(ioc, std::move(op), [&ec](std::exception_ptr e) {
            if (e) {
                ec = std::make_error_code(std::errc::io_error);
            }
        });
        ioc.run();
        broken = broken || static_cast<bool>(ec);
    }

    asio::awaitable<void> connect(Deadline deadline, std::error_code& ec) {
        stream.expires_at(deadline);
        auto [err] =
            co_await stream.async_connect({asio::ip::address_v4::loopback(), port}, useTuple);
        ec = err;
    }

    asio::awaitable<void> exchange(const HttpRequest& req, Deadline deadline, std::size_t maxBody,
                                   std::optional<HttpReply>& out, std::error_code& ec) {
        // One absolute deadline covers the write and the read together.
        stream.expires_at(deadline);
        http::request<http::string_body> r{http::string_to_verb(req.method), req.target, 11};
        r.method_string(req.method);
        r.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        for (const auto& [k, v] : req.headers) {
            // set replaces a field of the same name, so a caller's Host would win over the one
            // above, and of duplicates the last remains.
            r.set(k, v);
        }
        if (req.body) {
            r.body() = *req.body;
            r.prepare_payload();
        }
        auto [werr, wn] = co_await http::async_write(stream, r, useTuple);
        if (werr) {
            ec = werr;
            co_return;
        }
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxBody);
        auto [rerr, rn] = co_await http::async_read(stream, buf, parser, useTuple);
        if (rerr) {
            ec = rerr;
            co_return;
        }
        HttpReply reply;
        reply.status = static_cast<int>(parser.get().result_int());
        for (const auto& f : parser.get()) {
            reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        reply.body = std::move(parser.get().body());
        // Filled only at the very end, so a failed exchange leaves out empty.
        out = std::move(reply);
    }
};

HttpConnection::HttpConnection() : impl(std::make_unique<Impl>()) {}

HttpConnection::~HttpConnection() {
    // Shutting down a socket that never connected fails; taking the error code keeps that from
    // throwing out of the destructor.
    beast::error_code ignored;
    impl->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

std::error_code HttpConnection::connect(std::uint16_t port, Deadline deadline) {
    std::error_code ec;
    impl->port = port;
    impl->run(impl->connect(deadline, ec), ec);
    return ec;
}

trust::SocketOwner HttpConnection::peerOwner() const {
    return trust::tcpPeerOwner(impl->stream.socket());
}

std::optional<HttpReply> HttpConnection::exchange(const HttpRequest& req, Deadline deadline,
                                                  std::size_t maxBody, std::error_code& ec) {
    ec.clear();
    if (impl->broken) {
        ec = std::make_error_code(std::errc::not_connected);
        return std::nullopt;
    }
    std::optional<HttpReply> out;
    impl->run(impl->exchange(req, deadline, maxBody, out, ec), ec);
    // Keeps the rule that an empty result comes with an error.
    if (!out && !ec) {
        ec = std::make_error_code(std::errc::io_error);
    }
    return out;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace vkch::state
