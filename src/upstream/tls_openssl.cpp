#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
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

// Sessions kept for resumption, by server name and port, so that a new connection to the
// upstream skips the full handshake (its key exchange and certificate checks are most of a
// new tunnel's cost). A TLS 1.3 ticket is used once: servers may refuse it a second time, and
// one reused would let onlookers link the connections; a TLS 1.2 session serves many.
// Bounded: a few sessions for each of a few servers. Safe from any thread.
class SessionCache {
public:
    SessionCache() = default;
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;
    ~SessionCache() { clear(); }

    /// Lets every kept session go.
    void clear() {
        std::lock_guard lock(mu);
        for (auto& [key, list] : byKey) {
            for (SSL_SESSION* s : list) {
                SSL_SESSION_free(s);
            }
        }
        byKey.clear();
    }

    /// A session for key that can still be resumed, with a reference for the caller; nullptr
    /// when there is none.
    SSL_SESSION* take(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            return nullptr;
        }
        auto& list = it->second;
        const auto now = static_cast<long>(std::time(nullptr));
        while (!list.empty()) {
            SSL_SESSION* s = list.back();
            if (SSL_SESSION_is_resumable(s) == 0 ||
                SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) {
                list.pop_back();
                SSL_SESSION_free(s);
                continue;
            }
            if (SSL_SESSION_get_protocol_version(s) < TLS1_3_VERSION) {
                // The connection gets a copy: see keepNewSession.
                return SSL_SESSION_dup(s);
            }
            list.pop_back();
            return s;
        }
        return nullptr;
    }

    /// Keeps s, whose reference it takes over, for key.
    void keep(const std::string& key, SSL_SESSION* s) {
        std::lock_guard lock(mu);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            if (byKey.size() >= maxServers) {
                // Upstream settings change seldom: any other server's sessions can go.
                for (SSL_SESSION* old : byKey.begin()->second) {
                    SSL_SESSION_free(old);
                }
                byKey.erase(byKey.begin());
            }
            it = byKey.emplace(key, std::deque<SSL_SESSION*>()).first;
        }
        auto& list = it->second;
        if (list.size() >= maxPerServer) {
            SSL_SESSION_free(list.front());
            list.pop_front();
        }
        list.push_back(s);
    }

private:
    static constexpr std::size_t maxServers = 8;
    static constexpr std::size_t maxPerServer = 8;
    std::mutex mu;
    std::map<std::string, std::deque<SSL_SESSION*>> byKey;
};

// What a connection needs to file the sessions its server hands out.
struct Resumption {
    SessionCache* cache = nullptr;
    std::string key;
};

int resumptionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called by OpenSSL for each session the server hands out (TLS 1.3 tickets arrive after the
// handshake, with the first reads). Returning 0 leaves its reference to OpenSSL.
int keepNewSession(SSL* s, SSL_SESSION* session) {
    auto* r = static_cast<Resumption*>(SSL_get_ex_data(s, resumptionIndex()));
    if (r == nullptr || r->cache == nullptr || r->key.empty()) {
        return 0;
    }
    // The session handed out is the connection's own, which OpenSSL marks unfit for
    // resumption when the connection closes without a closure alert, as tunnels often do
    // (since TLS 1.1 that no longer stops a resumption). A copy stays fit.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy != nullptr) {
        r->cache->keep(r->key, copy);
    }
    return 0;
}

// A context and the sessions made under it: a session proved its server's certificate
// against this context's roots, so it goes when they change.
struct ClientContext {
    ssl::context ctx{ssl::context::tls_client};
    SessionCache sessions;
};

struct SharedContext {
    std::mutex mu;
    std::shared_ptr<ClientContext> ctx;
    std::string key;
};

SharedContext& sharedContext() {
    static SharedContext shared;
    return shared;
}

// Loading the system roots costs milliseconds, so one context is shared; it is rebuilt
// only when the variables that tell OpenSSL where the roots are change.
std::shared_ptr<ClientContext> clientContext() {
    std::string now = envOrEmpty(X509_get_default_cert_file_env()) + '\n' +
                      envOrEmpty(X509_get_default_cert_dir_env());
    auto& [mu, ctx, key] = sharedContext();
    std::lock_guard lock(mu);
    if (!ctx || key != now) {
        auto c = std::make_shared<ClientContext>();
        SSL_CTX* native = c->ctx.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(native,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(native, keepNewSession);
        boost::system::error_code ec;
        c->ctx.set_default_verify_paths(ec);
        c->ctx.set_verify_mode(ssl::verify_peer, ec);
        ctx = std::move(c);
        key = std::move(now);
    }
    return ctx;
}

class TlsConn final : public Conn, public std::enable_shared_from_this<TlsConn> {
public:
    TlsConn(std::shared_ptr<ClientContext> c, beast::tcp_stream s)
        : ctx(std::move(c)), stream(std::move(s), ctx->ctx) {}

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

    std::shared_ptr<ClientContext> ctx;
    ssl::stream<beast::tcp_stream> stream;
    Resumption resumption;
    AppProtocol protocol = AppProtocol::unnamed;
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

// Offers the protocols and, when a session for the same server is kept, resumes it.
bool prepare(TlsConn& tls, const std::string& serverName, Alpn offer) {
    SSL* s = tls.stream.native_handle();
    if (offer == Alpn::h2OrHttp11) {
        static constexpr unsigned char protocols[] = "\x02h2\x08http/1.1";
        // Returns 0 on success, unlike the rest of OpenSSL.
        if (SSL_set_alpn_protos(s, protocols, sizeof(protocols) - 1) != 0) {
            return false;
        }
    }
    error_code ec;
    const auto peer = tls.stream.next_layer().socket().remote_endpoint(ec);
    if (!ec) {
        tls.resumption.cache = &tls.ctx->sessions;
        tls.resumption.key = net::joinHostPort(serverName, peer.port());
        SSL_set_ex_data(s, resumptionIndex(), &tls.resumption);
        if (SSL_SESSION* kept = tls.ctx->sessions.take(tls.resumption.key)) {
            SSL_set_session(s, kept);
            SSL_SESSION_free(kept);
        }
    }
    return true;
}

AppProtocol chosen(SSL* s) {
    const unsigned char* name = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s, &name, &len);
    const std::string_view p(reinterpret_cast<const char*>(name), len);
    if (p == "h2") {
        return AppProtocol::h2;
    }
    if (p == "http/1.1") {
        return AppProtocol::http11;
    }
    return AppProtocol::unnamed;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> tlsClientHandshake(ConnPtr tcpConn, std::string serverName,
                                                    Clock::time_point deadline, Alpn offer) {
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
    if (!setPeerName(tls->stream.native_handle(), serverName) ||
        !prepare(*tls, serverName, offer)) {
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
    tls->protocol = chosen(tls->stream.native_handle());
    tls->clearDeadline();
    co_return ConnPtr(std::move(tls));
}

AppProtocol chosenProtocol(net::Conn& tls) {
    auto* t = dynamic_cast<TlsConn*>(&tls);
    return t != nullptr ? t->protocol : AppProtocol::unnamed;
}

void forgetTlsSessionsForTesting() {
    auto& shared = sharedContext();
    std::lock_guard lock(shared.mu);
    if (shared.ctx) {
        shared.ctx->sessions.clear();
    }
}

}  // namespace vkch::upstream
