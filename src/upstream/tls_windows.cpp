#include "upstream/tls_windows.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "upstream/tls.hpp"

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#ifndef SCHANNEL_USE_BLACKLISTS
#define SCHANNEL_USE_BLACKLISTS
#endif
// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

namespace vkch::upstream {
namespace {

namespace beast = boost::beast;
using net::Conn;
using net::error_code;
using net::tcp;
using net::TcpConn;

// A record is at most 16 KiB of data plus header and trailer; handshake flights (a long
// certificate chain) may need more before SChannel can use them, so the buffer grows up to
// this limit and a peer that sends more without completing anything is refused.
constexpr std::size_t initialBuffer = 16 * 1024 + 512;
constexpr std::size_t maxBuffer = 1024 * 1024;

constexpr unsigned long contextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                       ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                       ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

// ---- trust ------------------------------------------------------------------------------

struct EngineHolder {
    std::mutex mu;
    // Null means the default engine, i.e. the system's trusted roots.
    std::shared_ptr<void> engine;
};

EngineHolder& engineHolder() {
    static EngineHolder h;
    return h;
}

std::shared_ptr<void> currentEngine() {
    auto& h = engineHolder();
    std::lock_guard lock(h.mu);
    return h.engine;
}

std::wstring widen(const std::string& s) {
    if (s.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
    return w;
}

// SChannel is told to leave the certificate alone (some implementations do not check it
// at all), so the chain and the name are checked here, always.
bool verifyPeer(CtxtHandle& ctx, const std::wstring& serverName) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        cert == nullptr) {
        return false;
    }
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certGuard(
        cert, &CertFreeCertificateContext);

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

    auto engine = currentEngine();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), cert, nullptr,
                                 cert->hCertStore, &para, 0, nullptr, &chain) ||
        chain == nullptr) {
        return false;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainGuard(
        chain, &CertFreeCertificateChain);

    // Any trust error fails, whatever the policy check below makes of it: some
    // implementations let a chain that ends at an unknown issuer pass the SSL policy.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
        return false;
    }

    std::wstring name = serverName;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = 0;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        return false;
    }
    return status.dwError == 0;
}

// ---- credentials and context ------------------------------------------------------------

struct Credentials {
    CredHandle h{};
    bool valid = false;
    Credentials() {
        TLS_PARAMETERS params{};
        // Everything a client could speak except TLS 1.2 and 1.3 is switched off.
        params.grbitDisabledProtocols =
            static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
        SCH_CREDENTIALS cred{};
        cred.dwVersion = SCH_CREDENTIALS_VERSION;
        cred.dwFlags =
            SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        cred.cTlsParameters = 1;
        cred.pTlsParameters = &params;
        valid = acquire(&cred);
        if (!valid) {
            // Systems before SCH_CREDENTIALS know only the older structure.
            SCHANNEL_CRED old{};
            old.dwVersion = SCHANNEL_CRED_VERSION;
            old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            old.dwFlags = cred.dwFlags;
            valid = acquire(&old);
        }
    }
    bool acquire(void* authData) {
        TimeStamp expiry{};
        return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, authData, nullptr, nullptr,
                                         &h, &expiry) == SEC_E_OK;
    }
    ~Credentials() {
        if (valid) {
            FreeCredentialsHandle(&h);
        }
    }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// One credential serves every connection: acquiring it costs time, and sharing it lets
// SChannel resume sessions. A failed attempt is retried on the next connection.
std::shared_ptr<Credentials> sharedCredentials() {
    static std::mutex mu;
    static std::shared_ptr<Credentials> cred;
    std::lock_guard lock(mu);
    if (!cred || !cred->valid) {
        cred = std::make_shared<Credentials>();
    }
    return cred;
}

// Output tokens are allocated by SChannel; copy them out and free them.
std::vector<char> takeToken(SecBuffer& b) {
    std::vector<char> out;
    if (b.pvBuffer != nullptr) {
        if (b.cbBuffer > 0) {
            const char* p = static_cast<const char*>(b.pvBuffer);
            out.assign(p, p + b.cbBuffer);
        }
        FreeContextBuffer(b.pvBuffer);
        b.pvBuffer = nullptr;
    }
    return out;
}

/// Bytes received from the peer and not yet used by SChannel.
struct InBuffer {
    std::vector<char> data = std::vector<char>(initialBuffer);
    std::size_t len = 0;

    /// Room to read into; grows the buffer when full, empty once the limit is reached.
    asio::mutable_buffer space() {
        if (len == data.size() && data.size() < maxBuffer) {
            data.resize(std::min(data.size() * 2, maxBuffer));
        }
        return asio::buffer(data.data() + len, data.size() - len);
    }
    /// Keeps only the last `extra` bytes of what was there (what SChannel left unused).
    void keepTail(std::size_t extra) {
        if (extra > len) {
            extra = len;
        }
        std::memmove(data.data(), data.data() + (len - extra), extra);
        len = extra;
    }
};

/// One step of the handshake over the bytes in `in`: writes out any token SChannel made
/// and tells what to do next.
enum class HsStep { Done, NeedInput, Again, Failed };

struct HsResult {
    HsStep step;
    std::vector<char> token;
};

// The ALPN list as SChannel takes it (SEC_APPLICATION_PROTOCOLS, whose members have sizes
// of their own): the size of what follows, the extension, the list's size, the list.
std::vector<unsigned char> alpnList(Alpn offer) {
    if (offer != Alpn::h2OrHttp11) {
        return {};
    }
    static constexpr unsigned char names[] = "\x02h2\x08http/1.1";
    const unsigned short listSize = sizeof(names) - 1;
    const unsigned long ext = SecApplicationProtocolNegotiationExt_ALPN;
    const unsigned long listsSize = sizeof(ext) + sizeof(listSize) + listSize;
    std::vector<unsigned char> out(sizeof(listsSize) + listsSize);
    unsigned char* p = out.data();
    std::memcpy(p, &listsSize, sizeof(listsSize));
    p += sizeof(listsSize);
    std::memcpy(p, &ext, sizeof(ext));
    p += sizeof(ext);
    std::memcpy(p, &listSize, sizeof(listSize));
    p += sizeof(listSize);
    std::memcpy(p, names, listSize);
    return out;
}

AppProtocol chosen(CtxtHandle& ctx) {
    SecPkgContext_ApplicationProtocol p{};
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_APPLICATION_PROTOCOL, &p) != SEC_E_OK ||
        p.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success ||
        p.ProtoNegoExt != SecApplicationProtocolNegotiationExt_ALPN) {
        return AppProtocol::unnamed;
    }
    const std::string_view name(reinterpret_cast<const char*>(p.ProtocolId),
                                std::min<std::size_t>(p.ProtocolIdSize, sizeof(p.ProtocolId)));
    if (name == "h2") {
        return AppProtocol::h2;
    }
    if (name == "http/1.1") {
        return AppProtocol::http11;
    }
    return AppProtocol::unnamed;
}

// alpn: the protocol list to offer, read by the first step only.
HsResult handshakeStep(CredHandle& cred, CtxtHandle& ctx, bool first, const std::wstring& target,
                       InBuffer& in, std::vector<unsigned char>* alpn = nullptr) {
    SecBuffer inBufs[2]{};
    inBufs[0].BufferType = SECBUFFER_TOKEN;
    inBufs[0].pvBuffer = in.data.data();
    inBufs[0].cbBuffer = static_cast<unsigned long>(in.len);
    inBufs[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer alpnBuf{};
    SecBufferDesc alpnDesc{SECBUFFER_VERSION, 1, &alpnBuf};
    SecBufferDesc* input = first ? nullptr : &inDesc;
    if (first && alpn != nullptr && !alpn->empty()) {
        alpnBuf.BufferType = SECBUFFER_APPLICATION_PROTOCOLS;
        alpnBuf.pvBuffer = alpn->data();
        alpnBuf.cbBuffer = static_cast<unsigned long>(alpn->size());
        input = &alpnDesc;
    }

    SecBuffer outBufs[2]{};
    outBufs[0].BufferType = SECBUFFER_TOKEN;
    outBufs[1].BufferType = SECBUFFER_ALERT;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBufs};

    unsigned long attrs = 0;
    std::wstring name = target;
    SECURITY_STATUS st = InitializeSecurityContextW(
        &cred, first ? nullptr : &ctx, name.empty() ? nullptr : name.data(), contextFlags, 0, 0,
        input, 0, &ctx, &outDesc, &attrs, nullptr);

    HsResult r{HsStep::Failed, takeToken(outBufs[0])};
    takeToken(outBufs[1]);
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        r.step = HsStep::NeedInput;
        return r;
    }
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (!first) {
            in.keepTail(inBufs[1].BufferType == SECBUFFER_EXTRA ? inBufs[1].cbBuffer : 0);
        }
        if (st == SEC_E_OK) {
            r.step = HsStep::Done;
        } else if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asked for a client certificate; we have none and go on without.
            r.step = HsStep::Again;
        } else {
            r.step = in.len > 0 ? HsStep::Again : HsStep::NeedInput;
        }
        return r;
    }
    return r;
}

// ---- the connection ---------------------------------------------------------------------

class SchannelConn final : public Conn, public std::enable_shared_from_this<SchannelConn> {
public:
    SchannelConn(beast::tcp_stream s, std::shared_ptr<Credentials> c, std::wstring target)
        : stream(std::move(s)), cred(std::move(c)), targetName(std::move(target)) {}

    ~SchannelConn() override {
        if (haveContext) {
            DeleteSecurityContext(&ctx);
        }
    }

    executor_type get_executor() override { return stream.get_executor(); }

    // Sends the closure alert behind any data still queued, then shuts the TCP sending
    // direction; reading goes on. Peers such as stunnel treat a TCP end without the alert
    // as a cut and drop what they have not passed on yet.
    void closeWrite() override {
        if (writeClosed) {
            return;
        }
        writeClosed = true;
        std::vector<char> alert = closureAlert();
        if (alert.empty()) {
            shutdownSend();
            return;
        }
        queueRaw(std::move(alert), std::nullopt, 0, true);
    }
    void close() override {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }
    void setDeadline(Clock::time_point t) override { stream.expires_at(t); }
    void clearDeadline() override { stream.expires_never(); }
    tcp::socket* tcpSocket() override { return &stream.socket(); }

    // TLS 1.3 servers send session tickets once the handshake is done, so bytes on the
    // socket alone say nothing: what has come is taken without waiting and run through the
    // same steps a read would take. Only handshake messages leave them wanting more.
    bool peerQuiet() override {
        if (reader || readError || peerClosed || plainLen > plainPos) {
            return false;
        }
        if (in.len == 0 && !renegotiating && net::socketQuiet(stream.socket())) {
            return true;
        }
        auto& sock = stream.socket();
        error_code ec;
        const bool wasNonBlocking = sock.non_blocking();
        sock.non_blocking(true, ec);
        while (!ec) {
            auto space = in.space();
            if (space.size() == 0) {
                break;
            }
            in.len += sock.read_some(space, ec);
        }
        error_code ignored;
        sock.non_blocking(wasNonBlocking, ignored);
        if (ec == asio::error::eof) {
            peerClosed = true;
        } else if (ec && ec != asio::error::would_block) {
            readError = ec;
        }
        for (;;) {
            if (readError || plainLen > plainPos) {
                return false;
            }
            Step st = renegotiating ? renegotiateStep() : decryptStep();
            if (st == Step::NeedInput) {
                return !peerClosed;
            }
            if (st == Step::Failed) {
                return false;
            }
        }
    }

    asio::awaitable<bool> handshake(Alpn offer) {
        bool first = true;
        std::vector<unsigned char> alpn = alpnList(offer);
        for (;;) {
            HsResult r = handshakeStep(cred->h, ctx, first, targetName, in, &alpn);
            if (first) {
                haveContext = r.step != HsStep::Failed;
                first = false;
            }
            if (!r.token.empty()) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(r.token),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    co_return false;
                }
            }
            switch (r.step) {
                case HsStep::Done:
                    break;
                case HsStep::Failed:
                    co_return false;
                case HsStep::Again:
                    continue;
                case HsStep::NeedInput: {
                    auto space = in.space();
                    if (space.size() == 0) {
                        co_return false;
                    }
                    auto [ec, n] =
                        co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
                    if (ec) {
                        co_return false;
                    }
                    in.len += n;
                    continue;
                }
            }
            break;
        }
        if (QueryContextAttributesW(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK ||
            sizes.cbMaximumMessage == 0) {
            co_return false;
        }
        // Checked again here: not every implementation honours the disabled protocols.
        SecPkgContext_ConnectionInfo info{};
        if (QueryContextAttributesW(&ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
            (info.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) == 0 ||
            (info.dwProtocol & ~static_cast<DWORD>(SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) != 0) {
            co_return false;
        }
        if (!verifyPeer(ctx, targetName)) {
            co_return false;
        }
        protocol = chosen(ctx);
        co_return true;
    }

    AppProtocol protocol = AppProtocol::unnamed;

protected:
    void readSome(asio::mutable_buffer b, Handler h) override {
        reader = PendingRead{b, std::move(h)};
        pumpRead();
    }

    void writeSome(asio::const_buffer b, Handler h) override {
        if (b.size() == 0) {
            complete(std::move(h), writeError, 0);
            return;
        }
        if (writeError || writeClosed) {
            complete(std::move(h), writeError ? writeError : error_code(asio::error::shut_down), 0);
            return;
        }
        std::size_t n = std::min<std::size_t>(b.size(), sizes.cbMaximumMessage);
        std::vector<char> record(sizes.cbHeader + n + sizes.cbTrailer);
        std::memcpy(record.data() + sizes.cbHeader, b.data(), n);
        SecBuffer bufs[4]{};
        bufs[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
        bufs[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes.cbHeader};
        bufs[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + n};
        bufs[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        if (EncryptMessage(&ctx, 0, &desc, 0) != SEC_E_OK) {
            writeError = asio::error::fault;
            complete(std::move(h), writeError, 0);
            return;
        }
        // The trailer may come out shorter than its maximum.
        record.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
        queueRaw(std::move(record), std::move(h), n);
    }

private:
    struct PendingRead {
        asio::mutable_buffer b;
        Handler h;
    };
    struct Outgoing {
        std::vector<char> bytes;
        std::optional<Handler> h;  // none for tokens SChannel sends on its own
        std::size_t plainSize = 0;
        bool shutdownAfter = false;
    };

    void shutdownSend() {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::vector<char> closureAlert() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (ApplyControlToken(&ctx, &controlDesc) != SEC_E_OK) {
            return {};
        }
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        unsigned long attrs = 0;
        SECURITY_STATUS st =
            InitializeSecurityContextW(&cred->h, &ctx, targetName.data(), contextFlags, 0, 0,
                                       nullptr, 0, &ctx, &outDesc, &attrs, nullptr);
        std::vector<char> token = takeToken(out);
        if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED) {
            token.clear();
        }
        return token;
    }

    void complete(Handler h, error_code ec, std::size_t n) {
        asio::post(stream.get_executor(),
                   [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }

    // ---- writing: one TCP write at a time, shared by user data and handshake tokens ----

    void queueRaw(std::vector<char> bytes, std::optional<Handler> h, std::size_t plainSize,
                  bool shutdownAfter = false) {
        outgoing.push_back(Outgoing{std::move(bytes), std::move(h), plainSize, shutdownAfter});
        if (!writing) {
            startRawWrite();
        }
    }

    void startRawWrite() {
        if (outgoing.empty()) {
            writing = false;
            return;
        }
        writing = true;
        if (writeError) {
            failQueuedWrites();
            return;
        }
        asio::async_write(stream, asio::buffer(outgoing.front().bytes),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              Outgoing done = std::move(self->outgoing.front());
                              self->outgoing.pop_front();
                              if (ec) {
                                  self->writeError = ec;
                              }
                              if (done.h) {
                                  std::move (*done.h)(ec, ec ? 0 : done.plainSize);
                              }
                              if (done.shutdownAfter) {
                                  self->shutdownSend();
                              }
                              self->startRawWrite();
                          });
    }

    void failQueuedWrites() {
        while (!outgoing.empty()) {
            Outgoing done = std::move(outgoing.front());
            outgoing.pop_front();
            if (done.h) {
                complete(std::move(*done.h), writeError, 0);
            }
            if (done.shutdownAfter) {
                shutdownSend();
            }
        }
        writing = false;
    }

    // ---- reading ----

    enum class Step { Progress, NeedInput, Failed };

    void pumpRead() {
        for (;;) {
            if (!reader) {
                return;
            }
            if (plainLen > plainPos) {
                std::size_t n = std::min(reader->b.size(), plainLen - plainPos);
                std::memcpy(reader->b.data(), plain.data() + plainPos, n);
                plainPos += n;
                finishRead({}, n);
                return;
            }
            if (reader->b.size() == 0) {
                finishRead({}, 0);
                return;
            }
            if (readError) {
                finishRead(readError, 0);
                return;
            }
            Step s = renegotiating ? renegotiateStep() : decryptStep();
            if (s == Step::NeedInput) {
                if (peerClosed) {
                    // A TCP end in the middle of a record is a cut, not an orderly end.
                    readError = in.len == 0 && !renegotiating
                                    ? error_code(asio::error::eof)
                                    : error_code(asio::error::connection_aborted);
                    continue;
                }
                startSocketRead();
                return;
            }
            if (s == Step::Failed && !readError) {
                readError = asio::error::connection_aborted;
            }
        }
    }

    void finishRead(error_code ec, std::size_t n) {
        Handler h = std::move(reader->h);
        reader.reset();
        complete(std::move(h), ec, n);
    }

    void startSocketRead() {
        auto space = in.space();
        if (space.size() == 0) {
            readError = asio::error::message_size;
            pumpRead();
            return;
        }
        stream.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec == asio::error::eof) {
                self->peerClosed = true;
            } else if (ec) {
                self->readError = ec;
            }
            self->in.len += n;
            self->pumpRead();
        });
    }

    Step decryptStep() {
        if (in.len == 0) {
            return Step::NeedInput;
        }
        SecBuffer bufs[4]{};
        bufs[0] = {static_cast<unsigned long>(in.len), SECBUFFER_DATA, in.data.data()};
        bufs[1].BufferType = SECBUFFER_EMPTY;
        bufs[2].BufferType = SECBUFFER_EMPTY;
        bufs[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st = DecryptMessage(&ctx, &desc, 0, nullptr);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            return Step::NeedInput;
        }
        if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
            readError = asio::error::connection_aborted;
            return Step::Failed;
        }
        std::size_t extra = 0;
        for (auto& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                // The data lies inside `in`; copy it out before `in` is compacted.
                const char* p = static_cast<const char*>(b.pvBuffer);
                plain.assign(p, p + b.cbBuffer);
                plainPos = 0;
                plainLen = plain.size();
            } else if (b.BufferType == SECBUFFER_EXTRA) {
                extra = b.cbBuffer;
            }
        }
        in.keepTail(extra);
        if (st == SEC_I_CONTEXT_EXPIRED) {
            // The peer's closure alert: an orderly end of its data.
            readError = asio::error::eof;
        } else if (st == SEC_I_RENEGOTIATE) {
            // Post-handshake messages (TLS 1.3 tickets, key updates) go back through the
            // handshake call with whatever followed them.
            renegotiating = true;
        }
        return Step::Progress;
    }

    Step renegotiateStep() {
        HsResult r = handshakeStep(cred->h, ctx, false, targetName, in);
        if (!r.token.empty()) {
            queueRaw(std::move(r.token), std::nullopt, 0);
        }
        switch (r.step) {
            case HsStep::Done:
                renegotiating = false;
                return Step::Progress;
            case HsStep::Again:
                return Step::Progress;
            case HsStep::NeedInput:
                return Step::NeedInput;
            case HsStep::Failed:
                break;
        }
        readError = asio::error::connection_aborted;
        return Step::Failed;
    }

    beast::tcp_stream stream;
    std::shared_ptr<Credentials> cred;
    std::wstring targetName;
    CtxtHandle ctx{};
    bool haveContext = false;
    SecPkgContext_StreamSizes sizes{};

    InBuffer in;
    std::vector<char> plain;
    std::size_t plainPos = 0;
    std::size_t plainLen = 0;
    std::optional<PendingRead> reader;
    error_code readError;
    bool peerClosed = false;
    bool renegotiating = false;

    std::deque<Outgoing> outgoing;
    bool writing = false;
    bool writeClosed = false;
    error_code writeError;
};

}  // namespace

bool setExclusiveRootForTesting(std::string_view pemCa) {
    auto& holder = engineHolder();
    if (pemCa.empty()) {
        std::lock_guard lock(holder.mu);
        holder.engine.reset();
        return true;
    }
    DWORD derLen = 0;
    if (!CryptStringToBinaryA(pemCa.data(), static_cast<DWORD>(pemCa.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &derLen, nullptr, nullptr) ||
        derLen == 0) {
        return false;
    }
    std::vector<BYTE> der(derLen);
    if (!CryptStringToBinaryA(pemCa.data(), static_cast<DWORD>(pemCa.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &derLen, nullptr, nullptr)) {
        return false;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return false;
    }
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derLen,
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
        CertCloseStore(store, 0);
        return false;
    }
    CERT_CHAIN_ENGINE_CONFIG cfg{};
    // Older implementations refuse the newest size of this structure; everything up to
    // the exclusive root is known to all of them.
    cfg.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    cfg.hExclusiveRoot = store;
    HCERTCHAINENGINE engine = nullptr;
    BOOL ok = CertCreateCertificateChainEngine(&cfg, &engine);
    // The engine keeps its own reference to the store.
    CertCloseStore(store, 0);
    if (!ok || engine == nullptr) {
        return false;
    }
    std::shared_ptr<void> e(
        engine, [](void* p) { CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(p)); });
    std::lock_guard lock(holder.mu);
    holder.engine = std::move(e);
    return true;
}

asio::awaitable<Result<ConnPtr>> tlsClientHandshake(ConnPtr tcpConn, std::string serverName,
                                                    Clock::time_point deadline, Alpn offer) {
    auto* plainConn = dynamic_cast<TcpConn*>(tcpConn.get());
    std::wstring target = widen(serverName);
    auto cred = sharedCredentials();
    if (plainConn == nullptr || target.empty() || !cred->valid) {
        if (tcpConn) {
            tcpConn->close();
        }
        co_return upstreamError(Failure::tlsHandshake);
    }
    // Moving the socket leaves the TcpConn valid (and closed) for anyone still holding it.
    auto tls = std::make_shared<SchannelConn>(beast::tcp_stream(std::move(plainConn->socket())),
                                              std::move(cred), std::move(target));
    tcpConn.reset();
    tls->setDeadline(deadline);
    bool ok = co_await tls->handshake(offer);
    if (!ok) {
        tls->close();
        co_return upstreamError(Failure::tlsHandshake);
    }
    tls->clearDeadline();
    co_return ConnPtr(std::move(tls));
}

AppProtocol chosenProtocol(net::Conn& tls) {
    auto* t = dynamic_cast<SchannelConn*>(&tls);
    return t != nullptr ? t->protocol : AppProtocol::unnamed;
}

// SChannel keeps its sessions itself, with the shared credentials; it has no call that
// forgets them.
void forgetTlsSessionsForTesting() {}

}  // namespace vkch::upstream
