// The control server's connections: reading requests within their time limits, handing
// them to ServeHTTP, writing the replies, keep-alive, and closing everything at once.
#include <array>
#include <optional>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "control/control.hpp"
#include "desktop/platform.hpp"
#include "trust/peer_owner.hpp"
#include "util/task.hpp"

namespace vkch::control {

namespace beast = boost::beast;

namespace {

using util::useTuple;

constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
// The handlers look at most at this much of a body.
constexpr std::size_t keptBodyBytes = 8192;
// Past this much a body is no longer read: the request is answered and the connection closed.
constexpr std::uint64_t readBodyBytes = 1024 * 1024;

// A request body that keeps its first keptBodyBytes and drops the rest.
struct CappedBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body(b) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                auto room = keptBodyBytes - std::min(keptBodyBytes, body.size());
                body.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
                n += b.size();
            }
            seen += n;
            ec = {};
            if (seen > readBodyBytes) {
                ec = http::error::body_limit;
            }
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body;
        std::uint64_t seen = 0;
    };
};

bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Response plainError(http::status code, std::string_view text, unsigned version) {
    Response res{code, version};
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Answers a request that cannot be served (the connection ends after it).
asio::awaitable<void> refuseRequest(beast::tcp_stream& stream, http::status code,
                                    std::string_view text, const ServerLimits& limits) {
    auto res = plainError(code, text, 11);
    stream.expires_after(limits.write);
    co_await http::async_write(stream, res, useTuple);
}

// Between requests: waits for the next one's first bytes, so that its header is timed from
// when it starts. False when none came within the idle limit.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                       const ServerLimits& limits) {
    stream.expires_after(limits.idle);
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(1024), useTuple);
    if (ec) {
        co_return false;
    }
    buf.commit(n);
    co_return true;
}

struct ReadRequest {
    Request req;
    bool keepAlive = false;
    // The body went past readBodyBytes: only its first keptBodyBytes were kept.
    bool truncated = false;
};

// Reads one request, its header (at most maxHeaderBytes) within limits.header and the whole
// of it within limits.request; a body only by its Content-Length, of which at most
// readBodyBytes are read. A malformed, oversized or chunked one is answered here; nothing
// means the connection is to end.
asio::awaitable<std::optional<ReadRequest>> readRequest(beast::tcp_stream& stream,
                                                        beast::flat_buffer& buf,
                                                        const ServerLimits& limits) {
    auto begun = std::chrono::steady_clock::now();
    http::request_parser<CappedBody> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(boost::none);

    stream.expires_at(begun + limits.header);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, useTuple);
    if (hec) {
        if (hec == http::error::header_limit) {
            co_await refuseRequest(stream, http::status::request_header_fields_too_large,
                                   "431 request header fields too large", limits);
        } else if (isParseError(hec)) {
            co_await refuseRequest(stream, http::status::bad_request, "400 bad request", limits);
        }
        co_return std::nullopt;
    }

    // A coded body (chunked) has no length to bound up front, and its chunk lines, extensions
    // and trailers no bound of their own; no caller of this API sends one. Refused here, with
    // nothing more of it read.
    if (parser.get().count(http::field::transfer_encoding) != 0) {
        co_await refuseRequest(stream, http::status::bad_request, "400 bad request", limits);
        co_return std::nullopt;
    }
    bool truncated = false;
    if (!parser.is_done()) {
        stream.expires_at(begun + limits.request);
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            auto [cec, cn] = co_await http::async_write(stream, cont, useTuple);
            if (cec) {
                co_return std::nullopt;
            }
        }
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, useTuple);
        if (bec == http::error::body_limit) {
            truncated = true;
        } else if (bec) {
            if (isParseError(bec)) {
                co_await refuseRequest(stream, http::status::bad_request, "400 bad request",
                                       limits);
            }
            co_return std::nullopt;
        }
    }
    auto& msg = parser.get();
    const bool keepAlive = msg.keep_alive() && !truncated;
    co_return ReadRequest{Request(std::move(msg.base()), std::move(msg.body())), keepAlive,
                          truncated};
}

// The reply to req from the handler, framed for the request's HTTP version and method.
Response answer(Control& c, const Request& req, bool keepAlive) {
    Response res;
    c.ServeHTTP(req, res);
    res.version(req.version() == 10 ? 10 : 11);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
        res.body().clear();  // the header keeps the length of the body left out
    }
    return res;
}

// After answering a request whose body was cut short: reads what the client still sends so
// that closing does not reset the connection and destroy the reply before the client has
// read it.
asio::awaitable<void> drainRest(beast::tcp_stream& stream, const ServerLimits& limits) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(limits.header);
    std::array<char, 16 * 1024> junk;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(junk), useTuple);
        if (ec) {
            break;
        }
    }
}

}  // namespace

struct Control::Impl {
    // Touched on the io thread only.
    std::unordered_set<beast::tcp_stream*> conns;
};

Control::Control(const state::State& state, localproxy::Proxy& proxy, asio::io_context& ctx,
                 tcp::acceptor listener)
    : quit(ctx.get_executor()),
      st(state),
      px(proxy),
      autostartEnabled(desktop::autostartEnabled),
      setAutostart(desktop::setAutostart),
      registeredHere(desktop::nativeHostRegisteredHere),
      registerHere([]() -> std::optional<std::string> {
          if (auto err = desktop::registerNativeHost()) {
              return err->text();
          }
          return std::nullopt;
      }),
      impl(std::make_shared<Impl>()),
      ioc(ctx),
      ln(std::move(listener)),
      start(std::chrono::steady_clock::now()) {}

Control::~Control() = default;

asio::awaitable<void> Control::Serve() {
    while (!closed) {
        auto [ec, sock] = co_await ln.async_accept(useTuple);
        if (closed || !ln.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
            co_await pause.async_wait(useTuple);
            continue;
        }
        util::spawn(ioc.get_executor(), session(std::move(sock)),
                    "control: request ended by an internal error");
    }
}

void Control::Close() {
    closed = true;
    asio::post(ioc, [this] {
        boost::system::error_code ec;
        ln.close(ec);
        for (auto* s : impl->conns) {
            s->socket().close(ec);
        }
    });
}

asio::awaitable<void> Control::session(tcp::socket sock) {
    // Every account on the machine can reach this port, and what a route hands out (a page
    // code's redirect, the ping's proof, the status page) is worth something to any of them:
    // serve only the user's own processes, and turn the rest away before reading a byte.
    // Where the system cannot name a socket's owner (macOS; Wine, whose socket table leaves
    // out listeners and accepted sockets), only a known other owner is turned away here, and
    // the Host, Origin, token and key checks are what stands.
    auto owner = co_await trust::tcpPeerOwnerAsync(sock);
    if (!trust::passesOwnerCheck(owner)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return;
    }
    beast::tcp_stream stream(std::move(sock));
    impl->conns.insert(&stream);
    struct Unlist {
        std::shared_ptr<Impl> i;
        beast::tcp_stream* s;
        ~Unlist() { i->conns.erase(s); }
    } unlist{impl, &stream};
    if (closed) {
        co_return;
    }

    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
        if (!first && buf.size() == 0) {
            if (!co_await awaitNextRequest(stream, buf, limits)) {
                break;
            }
        }
        auto got = co_await readRequest(stream, buf, limits);
        if (!got) {
            break;
        }
        auto res = answer(*this, got->req, got->keepAlive && !closed);
        stream.expires_after(limits.write);
        auto [ec, n] = co_await http::async_write(stream, res, useTuple);
        if (!ec && got->truncated) {
            co_await drainRest(stream, limits);
        }
        if (ec || !res.keep_alive()) {
            break;
        }
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace vkch::control
