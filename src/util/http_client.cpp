/*
 * Lets a caller without an event loop make an HTTP call: httpCall starts the exchange coroutine on
 * an io_context of its own and blocks until it ends. The coroutine reports through references into
 * httpCall's frame, a reply on success and an error code on failure. The reply is filled only
 * after the read has succeeded, so a partial one is never handed out.
 */
#include "util/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/task.hpp"

namespace vkch::util {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> exchange(std::uint16_t port, const HttpRequest& req,
                               std::chrono::steady_clock::time_point deadline, bool readBody,
                               std::size_t maxBody, std::optional<HttpReply>& out,
                               std::error_code& ec) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    // One absolute time set once, so connecting, writing and reading share it; a slow step leaves
    // less for the next.
    stream.expires_at(deadline);
    auto [cerr] = co_await stream.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), useTuple);
    if (cerr) {
        ec = cerr;
        co_return;
    }
    http::request<http::string_body> r{http::string_to_verb(req.method), req.target, 11};
    // Keeps the text of a method Beast has no verb for, where string_to_verb gives only unknown.
    r.method_string(req.method);
    r.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set replaces a field of the same name, so a caller's Host wins over the one above.
    for (const auto& [k, v] : req.headers) {
        r.set(k, v);
    }
    if (req.body) {
        r.body() = *req.body;
        // Comes after the headers so that the length computed here overrides a caller's
        // Content-Length.
        r.prepare_payload();
    }
    auto [werr, wn] = co_await http::async_write(stream, r, useTuple);
    (void)wn;
    if (werr) {
        ec = werr;
        co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A header-only read must not fail on the length of a body it never reads.
    parser.body_limit(readBody ? boost::optional<std::uint64_t>(maxBody) : boost::none);
    if (readBody) {
        auto [rerr, rn] = co_await http::async_read(stream, buf, parser, useTuple);
        (void)rn;
        if (rerr) {
            ec = rerr;
            co_return;
        }
    } else {
        auto [rerr, rn] = co_await http::async_read_header(stream, buf, parser, useTuple);
        (void)rn;
        if (rerr) {
            ec = rerr;
            co_return;
        }
    }
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
        reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (readBody) {
        reply.body = std::move(parser.get().body());
    }
    out = std::move(reply);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<HttpReply> httpCall(std::uint16_t port, const HttpRequest& req,
                                  std::chrono::milliseconds timeout, bool readBody,
                                  std::size_t maxBody, std::error_code& ec) {
    ec.clear();
    asio::io_context ioc;
    std::optional<HttpReply> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::co_spawn(ioc, exchange(port, req, deadline, readBody, maxBody, out, ec),
                   [&ec](std::exception_ptr e) {
                       // An exception in the coroutine becomes an error code here instead of
                       // leaving run().
                       if (e) {
                           ec = std::make_error_code(std::errc::io_error);
                       }
                   });
    // Returns once the coroutine has ended, as the context has no other work; until then out and
    // ec must stay alive.
    ioc.run();
    if (!out && !ec) {
        ec = std::make_error_code(std::errc::io_error);
    }
    return out;
}

}  // namespace vkch::util
