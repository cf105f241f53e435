#include <cstdlib>
#include <memory>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/host_port.hpp"
#include "upstream/tls.hpp"

namespace vkch::upstream {
namespace {

namespace beast = boost::beast;
using net::Conn;
using net::error_code;
using net::tcp;
using net::TcpConn;

namespace ssl = asio::ssl;

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Loading the system roots costs milliseconds, so one context is shared; it is rebuilt
// only when the variables that tell OpenSSL where the roots are change.
std::shared_ptr<ssl::context> clientContext() {
    static std::mutex mu;
    static std::shared_ptr<ssl::context> ctx;
    static std::string key;
    std::string now = envOrEmpty(X509_get_default_cert_file_env()) + '\n' +
                      envOrEmpty(X509_get_default_cert_dir_env());
    std::lock_guard lock(mu);
    if (!ctx || key != now) {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
        boost::system::error_code ec;
        c->set_default_verify_paths(ec);
        c->set_verify_mode(ssl::verify_peer, ec);
        ctx = std::move(c);
        key = std::move(now);
    }
    return ctx;
}

class TlsConn final : public Conn, public std::enable_shared_from_this<TlsConn> {
public:
    TlsConn(std::shared_ptr<ssl::context> c, beast::tcp_stream s)
        : ctx(std::move(c)), stream(std::move(s), *ctx) {}

    executor_type get_executor() override { return stream.get_executor(); }

    // Our closure alert goes out, then the end of TCP, while the other direction may still
    // be reading. The stream's own shutdown would also wait for the peer's alert, reading
    // beside that read; marking the peer's alert as already seen makes it only send ours,
    // and the engine does that at once, so the mark is lifted before any read resumes.
    void closeWrite() override {
        if (writeClosed) {
            return;
        }
        writeClosed = true;
        SSL* s = stream.native_handle();
        const int before = SSL_get_shutdown(s);
        SSL_set_shutdown(s, before | SSL_RECEIVED_SHUTDOWN);
        stream.async_shutdown(
            asio::bind_executor(stream.get_executor(), [self = shared_from_this()](error_code) {
                error_code ignored;
                self->stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
            }));
        SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | (before & SSL_RECEIVED_SHUTDOWN));
    }
    void close() override {
        error_code ignored;
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close();
    }
    void setDeadline(Clock::time_point t) override { stream.next_layer().expires_at(t); }
    void clearDeadline() override { stream.next_layer().expires_never(); }
    tcp::socket* tcpSocket() override { return &stream.next_layer().socket(); }

    // TLS 1.3 servers send session tickets once the handshake is done, so bytes on the
    // socket alone say nothing. The engine takes what has come without waiting: only
    // handshake messages leave it wanting more; data, a closure alert or an error do not.
    bool peerQuiet() override {
        auto& sock = stream.next_layer().socket();
        if (net::socketQuiet(sock)) {
            return true;
        }
        error_code ec;
        const bool wasNonBlocking = sock.non_blocking();
        sock.non_blocking(true, ec);
        if (ec) {
            return false;
        }
        char b = 0;
        stream.read_some(asio::buffer(&b, 1), ec);
        error_code ignored;
        sock.non_blocking(wasNonBlocking, ignored);
        return ec == asio::error::would_block;
    }

    std::shared_ptr<ssl::context> ctx;
    ssl::stream<beast::tcp_stream> stream;
    bool writeClosed = false;

protected:
    void readSome(asio::mutable_buffer b, Handler h) override {
        stream.async_read_some(b, asio::bind_executor(stream.get_executor(), std::move(h)));
    }
    void writeSome(asio::const_buffer b, Handler h) override {
        stream.async_write_some(b, asio::bind_executor(stream.get_executor(), std::move(h)));
    }
};

bool setPeerName(SSL* s, const std::string& name) {
    if (net::isIPLiteral(name)) {
        // Server names are never IP addresses; the certificate must carry it as an IP entry.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) == 1;
    }
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(s, name.c_str()) == 1 && SSL_set1_host(s, name.c_str()) == 1;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> tlsClientHandshake(ConnPtr tcpConn, std::string serverName,
                                                    Clock::time_point deadline) {
    auto* plain = dynamic_cast<TcpConn*>(tcpConn.get());
    if (plain == nullptr) {
        if (tcpConn) {
            tcpConn->close();
        }
        co_return upstreamError(Failure::tlsHandshake);
    }
    // Moving the socket leaves the TcpConn valid (and closed) for anyone still holding it.
    auto tls =
        std::make_shared<TlsConn>(clientContext(), beast::tcp_stream(std::move(plain->socket())));
    tcpConn.reset();
    if (!setPeerName(tls->stream.native_handle(), serverName)) {
        tls->close();
        co_return upstreamError(Failure::tlsHandshake);
    }
    tls->setDeadline(deadline);
    auto [ec] = co_await tls->stream.async_handshake(ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
        tls->close();
        co_return upstreamError(Failure::tlsHandshake);
    }
    tls->clearDeadline();
    co_return ConnPtr(std::move(tls));
}

}  // namespace vkch::upstream
