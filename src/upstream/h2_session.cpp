#include "upstream/h2_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "net/host_port.hpp"
#include "upstream/connect_client.hpp"
#include "util/task.hpp"
#include "util/version.hpp"

namespace vkch::upstream {

namespace beast = boost::beast;
using net::error_code;
using net::tcp;

namespace {

class StreamConn;

// One read takes at most a TLS record's plaintext.
constexpr std::size_t readChunk = 16 * 1024;
// Frames go out in batches of about this much: a system call and a TLS record or a few per
// batch rather than per frame.
constexpr std::size_t writeBatch = 64 * 1024;
// Reply headers are not kept, but their size is bounded all the same.
constexpr std::uint32_t maxReplyHeaders = 64 * 1024;

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

template <class Handler>
void complete(const asio::any_io_executor& ex, Handler h, error_code ec, std::size_t n) {
    // Completion handlers never run inside the initiating call.
    asio::post(ex, asio::bind_executor(ex, asio::append(std::move(h), ec, n)));
}

}  // namespace

struct H2Session::Core {
    Core(ConnPtr c, H2Limits l);

    /// Writes what nghttp2 has to send, unless a write is under way (its end writes more).
    static void flush(const std::shared_ptr<Core>& c);
    /// Ends the session and its tunnels; politely tells the upstream when it can.
    void end(const std::shared_ptr<Core>& c, error_code why, bool tellUpstream);
    /// A tunnel was registered: watch the upstream's silence, and ask at once when it has
    /// been silent already.
    void noteStream(const std::shared_ptr<Core>& c);
    void watchSilence(const std::shared_ptr<Core>& c);
    void silenceCheck(const std::shared_ptr<Core>& c);
    /// The session went away gracefully and carries nothing more.
    bool drained() const { return goingAway && streams.empty(); }

    StreamConn* find(std::int32_t id) const {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    asio::any_io_executor ex;
    ConnPtr conn;
    H2Limits lim;
    std::unique_ptr<nghttp2_session, SessionDeleter> ng;
    std::unordered_map<std::int32_t, StreamConn*> streams;
    /// streams.size() and dead, for readers on other threads.
    std::atomic<std::size_t> shown{0};
    std::atomic<bool> over{false};
    std::vector<char> out;
    bool writing = false;
    bool dead = false;
    bool goingAway = false;
    std::function<void()> whenEnded;

    Clock::time_point heard;
    bool pingOut = false;
    Clock::time_point pingSent{};
    asio::steady_timer silence;
    Clock::time_point silenceDue = Clock::time_point::max();
    std::uint64_t silenceWaits = 0;
};

using Core = H2Session::Core;

namespace {

// The tunnel: one CONNECT stream seen as a connection. Its state is driven by the session's
// callbacks; every call comes on the network thread.
class StreamConn final : public net::Conn {
public:
    explicit StreamConn(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~StreamConn() override { close(); }
    StreamConn(const StreamConn&) = delete;
    StreamConn& operator=(const StreamConn&) = delete;

    executor_type get_executor() override { return core->ex; }
    void closeWrite() override;
    void close() override;
    void setDeadline(Clock::time_point t) override { deadline = t; }
    void clearDeadline() override {
        deadline = Clock::time_point::max();
        if (watch && !reader && !writer) {
            dropWatch();
        }
    }
    bool peerQuiet() override {
        return phase == Phase::open && !broken && !remoteEnded && buffered() == 0;
    }
    // Shared by every tunnel of the session: options and peeks there are not this tunnel's.
    tcp::socket* tcpSocket() override { return nullptr; }

    enum class Phase : std::uint8_t {
        asking,    ///< request sent, no final answer yet
        open,      ///< a 2xx came: the tunnel runs
        answered,  ///< another final status came
        notTaken,  ///< refused, or the session ended before any answer
        badReply,  ///< the stream ended without a valid answer
        closed,    ///< closed by us
    };

    // ---- driven by the session ----

    /// A final answer with status s.
    void answer(unsigned s, bool endStream);
    /// The upstream's bytes for this stream.
    void received(const std::uint8_t* data, std::size_t len);
    /// The upstream ended its side.
    void remoteEnd();
    /// nghttp2 closed the stream with code (NO_ERROR after both ends, or a reset).
    void streamClosed(std::uint32_t code);
    /// The session ended under this stream.
    void sessionEnded(error_code why);
    /// Fills nghttp2's DATA frame from the pending write; sets EOF once closeWrite came.
    ssize_t fillData(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

    std::shared_ptr<Core> core;
    std::int32_t id = -1;
    Phase phase = Phase::asking;
    unsigned status = 0;
    /// The open() waiting for the answer.
    asio::steady_timer* waiter = nullptr;

protected:
    void readSome(asio::mutable_buffer b, Handler h) override;
    void writeSome(asio::const_buffer b, Handler h) override;

private:
    struct PendingRead {
        asio::mutable_buffer b;
        Handler h;
    };
    struct PendingWrite {
        asio::const_buffer b;
        Handler h;
        std::size_t done = 0;
    };
    // The deadline's timer, apart from the connection: its wait holds it.
    struct Watch {
        explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        StreamConn* owner = nullptr;
        Clock::time_point at = Clock::time_point::max();
    };

    std::size_t buffered() const { return in.size() - inPos; }
    bool registered() const { return id >= 0 && core->find(id) == this; }
    void unregister();
    void wake();
    /// Gives the upstream back the credit of bytes handed out before.
    void giveBack();
    /// Completes the pending read, if what it waits for is there.
    void serveReader();
    void failWriter(error_code ec);
    void failAll(error_code ec);
    void underDeadline();
    void deadlinePassed();
    void dropWatch();

    std::vector<char> in;
    std::size_t inPos = 0;
    std::size_t taken = 0;
    bool remoteEnded = false;
    error_code broken;
    std::optional<PendingRead> reader;

    std::optional<PendingWrite> writer;
    bool localEnded = false;
    bool writeShut = false;

    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<Watch> watch;
};

// ---- nghttp2's callbacks: they only record; completions are posted ----

Core& coreOf(void* user) { return *static_cast<Core*>(user); }

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
    // The final answer after an interim (1xx) one comes as a HEADERS of the second kind.
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->headers.cat != NGHTTP2_HCAT_RESPONSE &&
                                              frame->headers.cat != NGHTTP2_HCAT_HEADERS)) {
        return 0;
    }
    auto* t = coreOf(user).find(frame->hd.stream_id);
    if (t == nullptr || t->phase != StreamConn::Phase::asking) {
        return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status" && valuelen == 3) {
        // nghttp2 has checked it is three digits.
        unsigned s = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            s = s * 10 + static_cast<unsigned>(value[i] - '0');
        }
        t->status = s;
    }
    return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = coreOf(user);
    switch (frame->hd.type) {
        case NGHTTP2_GOAWAY:
            // nghttp2 closes the streams it did not take (REFUSED_STREAM) right after.
            c.goingAway = true;
            return 0;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA:
            break;
        default:
            return 0;
    }
    auto* t = c.find(frame->hd.stream_id);
    if (t == nullptr) {
        return 0;
    }
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && t->phase == StreamConn::Phase::asking) {
        // Interim (1xx) answers are passed over; the final one decides.
        if (t->status >= 200) {
            t->answer(t->status, endStream);
        } else {
            t->status = 0;
        }
        return 0;
    }
    if (endStream) {
        t->remoteEnd();
    }
    return 0;
}

int onDataChunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* user) {
    // The connection's credit goes back as bytes arrive: each tunnel's own window bounds
    // what it buffers, so tunnels that wait for their browser never starve the others.
    nghttp2_session_consume_connection(ng, len);
    auto* t = coreOf(user).find(id);
    if (t == nullptr || t->phase != StreamConn::Phase::open) {
        // Nobody reads it (the stream is being reset): it must not hold the window.
        nghttp2_session_consume_stream(ng, id, len);
        return 0;
    }
    t->received(data, len);
    return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    if (auto* t = coreOf(user).find(id)) {
        t->streamClosed(code);
    }
    return 0;
}

ssize_t readData(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
    if (auto* t = coreOf(user).find(id)) {
        return t->fillData(buf, length, flags);
    }
    // The tunnel is gone. Reset streams close before this matters; one the upstream had
    // ended is ended from our side too, as closing a TCP connection would.
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
}

// ---- the tunnel ----

void StreamConn::wake() {
    if (waiter != nullptr) {
        waiter->cancel();
    }
}

void StreamConn::unregister() {
    if (registered()) {
        core->streams.erase(id);
        core->shown.store(core->streams.size(), std::memory_order_relaxed);
    }
}

void StreamConn::answer(unsigned s, bool endStream) {
    status = s;
    if (s >= 200 && s <= 299) {
        phase = Phase::open;
        if (endStream) {
            remoteEnded = true;
        }
    } else {
        phase = Phase::answered;
    }
    wake();
}

void StreamConn::received(const std::uint8_t* data, std::size_t len) {
    if (reader && buffered() == 0 && reader->b.size() > 0) {
        const std::size_t n = std::min(len, reader->b.size());
        std::memcpy(reader->b.data(), data, n);
        taken += n;
        auto r = std::move(*reader);
        reader.reset();
        complete(core->ex, std::move(r.h), {}, n);
        if (!writer) {
            dropWatch();
        }
        data += n;
        len -= n;
    }
    if (len > 0) {
        // What the reader took goes before the buffer grows: a reader that keeps up only in
        // part must not leave the buffer growing with bytes already handed out.
        if (inPos > 0 && inPos >= in.size() / 2) {
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inPos));
            inPos = 0;
        }
        in.insert(in.end(), data, data + len);
    }
}

void StreamConn::remoteEnd() {
    remoteEnded = true;
    serveReader();
}

void StreamConn::streamClosed(std::uint32_t code) {
    unregister();
    switch (phase) {
        case Phase::asking:
            phase = code == NGHTTP2_REFUSED_STREAM ? Phase::notTaken : Phase::badReply;
            wake();
            return;
        case Phase::open:
            break;
        default:
            return;
    }
    phase = Phase::closed;
    if (code == NGHTTP2_NO_ERROR) {
        // Both sides ended, or the upstream asked us to stop sending: what came is read to
        // its end, and nothing more goes up.
        remoteEnded = true;
        writeShut = true;
        failWriter(asio::error::broken_pipe);
        serveReader();
        return;
    }
    // A reset (CONNECT_ERROR: the upstream's connection to the destination broke) ends
    // the tunnel at once, as a TCP reset would, dropping what had not been read.
    failAll(asio::error::connection_reset);
}

void StreamConn::sessionEnded(error_code why) {
    id = -1;
    switch (phase) {
        case Phase::asking:
            phase = Phase::notTaken;
            wake();
            return;
        case Phase::open:
            phase = Phase::closed;
            failAll(why);
            return;
        default:
            return;
    }
}

ssize_t StreamConn::fillData(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (writer) {
        const std::size_t n = std::min(length, writer->b.size() - writer->done);
        std::memcpy(buf, static_cast<const char*>(writer->b.data()) + writer->done, n);
        writer->done += n;
        if (writer->done == writer->b.size()) {
            auto w = std::move(*writer);
            writer.reset();
            complete(core->ex, std::move(w.h), {}, w.done);
            if (!reader) {
                dropWatch();
            }
        }
        return static_cast<ssize_t>(n);
    }
    if (localEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
}

void StreamConn::giveBack() {
    if (taken == 0) {
        return;
    }
    if (registered() && !core->dead) {
        nghttp2_session_consume_stream(core->ng.get(), id, taken);
        Core::flush(core);
    }
    taken = 0;
}

void StreamConn::serveReader() {
    if (!reader) {
        return;
    }
    error_code ec;
    std::size_t n = 0;
    if (broken) {
        ec = broken;
    } else if (buffered() > 0) {
        n = std::min(buffered(), reader->b.size());
        std::memcpy(reader->b.data(), in.data() + inPos, n);
        inPos += n;
        taken += n;
        if (inPos == in.size()) {
            // Drained: an idle tunnel keeps no buffer.
            std::vector<char>().swap(in);
            inPos = 0;
        }
    } else if (remoteEnded) {
        ec = asio::error::eof;
    } else if (phase != Phase::open) {
        ec = asio::error::operation_aborted;
    } else if (reader->b.size() != 0) {
        return;  // waits for the upstream
    }
    auto r = std::move(*reader);
    reader.reset();
    complete(core->ex, std::move(r.h), ec, n);
    if (!writer) {
        dropWatch();
    }
}

void StreamConn::failWriter(error_code ec) {
    if (writer) {
        auto w = std::move(*writer);
        writer.reset();
        complete(core->ex, std::move(w.h), ec, w.done);
    }
}

void StreamConn::failAll(error_code ec) {
    broken = ec;
    std::vector<char>().swap(in);
    inPos = 0;
    serveReader();
    failWriter(ec);
    dropWatch();
}

void StreamConn::readSome(asio::mutable_buffer b, Handler h) {
    // The relay reads again only once it has written what it read before: now the bytes
    // handed out last time are with the browser's side, and the upstream may send more.
    giveBack();
    reader = PendingRead{b, std::move(h)};
    serveReader();
    if (reader) {
        underDeadline();
    }
}

void StreamConn::writeSome(asio::const_buffer b, Handler h) {
    if (broken || phase != Phase::open || localEnded || writeShut || core->dead) {
        complete(core->ex, std::move(h), broken ? broken : error_code(asio::error::broken_pipe), 0);
        return;
    }
    if (b.size() == 0) {
        complete(core->ex, std::move(h), {}, 0);
        return;
    }
    writer = PendingWrite{b, std::move(h), 0};
    underDeadline();
    nghttp2_session_resume_data(core->ng.get(), id);
    Core::flush(core);
}

void StreamConn::closeWrite() {
    if (localEnded || phase != Phase::open) {
        return;
    }
    localEnded = true;
    if (!writer && registered() && !core->dead) {
        nghttp2_session_resume_data(core->ng.get(), id);
        Core::flush(core);
    }
}

void StreamConn::close() {
    const bool wasRegistered = registered();
    const bool live = wasRegistered && !core->dead;
    unregister();
    if (phase == Phase::asking || phase == Phase::open) {
        phase = Phase::closed;
    }
    if (!broken) {
        failAll(asio::error::operation_aborted);
    }
    dropWatch();
    if (!live) {
        return;
    }
    if (remoteEnded) {
        // The upstream is done: end our side too (its DATA callback finds no tunnel and
        // says so), as closing a TCP connection sends its end rather than a reset.
        if (!localEnded) {
            localEnded = true;
            nghttp2_session_resume_data(core->ng.get(), id);
        }
    } else {
        nghttp2_submit_rst_stream(core->ng.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    Core::flush(core);
    if (core->drained()) {
        core->end(core, {}, true);
    }
}

void StreamConn::underDeadline() {
    if (deadline == Clock::time_point::max()) {
        return;
    }
    if (deadline <= Clock::now()) {
        deadlinePassed();
        return;
    }
    if (!watch) {
        watch = std::make_shared<Watch>(core->ex);
        watch->owner = this;
    }
    if (watch->at == deadline) {
        return;
    }
    watch->at = deadline;
    watch->timer.expires_at(deadline);
    watch->timer.async_wait([w = watch](const error_code& ec) {
        if (!ec && w->owner != nullptr) {
            w->owner->deadlinePassed();
        }
    });
}

// As on a TCP connection: an operation that must wait past the deadline ends the
// connection, and fails with a time-out.
void StreamConn::deadlinePassed() {
    if (!reader && !writer) {
        return;
    }
    failAll(beast::error::timeout);
    const bool live = registered() && !core->dead;
    unregister();
    phase = Phase::closed;
    if (live) {
        nghttp2_submit_rst_stream(core->ng.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        Core::flush(core);
    }
}

void StreamConn::dropWatch() {
    if (watch) {
        watch->owner = nullptr;
        watch->timer.cancel();
        watch.reset();
    }
}

// ---- the session's own tasks ----

asio::awaitable<void> readLoop(std::shared_ptr<Core> c) {
    std::vector<std::uint8_t> buf(readChunk);
    for (;;) {
        auto [ec, n] = co_await c->conn->async_read_some(asio::buffer(buf), util::useTuple);
        if (c->dead) {
            co_return;
        }
        if (n > 0) {
            c->heard = Clock::now();
            if (c->pingOut) {
                // Answered: the next check is a silence from now, not the PING's patience.
                c->pingOut = false;
                c->watchSilence(c);
            }
            const auto used = nghttp2_session_mem_recv(c->ng.get(), buf.data(), n);
            if (used < 0) {
                // A protocol error: nghttp2 has queued its GOAWAY.
                c->end(c, asio::error::connection_aborted, true);
                co_return;
            }
            Core::flush(c);
        }
        if (c->dead) {
            co_return;
        }
        if (ec) {
            c->end(c, asio::error::connection_aborted, false);
            co_return;
        }
        if (c->drained()) {
            c->end(c, {}, true);
            co_return;
        }
    }
}

struct NgOptions {
    NgOptions() { nghttp2_option_new(&opt); }
    ~NgOptions() { nghttp2_option_del(opt); }
    NgOptions(const NgOptions&) = delete;
    NgOptions& operator=(const NgOptions&) = delete;
    nghttp2_option* opt = nullptr;
};

struct NgCallbacks {
    NgCallbacks() { nghttp2_session_callbacks_new(&cbs); }
    ~NgCallbacks() { nghttp2_session_callbacks_del(cbs); }
    NgCallbacks(const NgCallbacks&) = delete;
    NgCallbacks& operator=(const NgCallbacks&) = delete;
    nghttp2_session_callbacks* cbs = nullptr;
};

nghttp2_session* newClientSession(Core& c) {
    NgCallbacks callbacks;
    NgOptions options;
    if (callbacks.cbs == nullptr || options.opt == nullptr) {
        return nullptr;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks.cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.cbs, onStreamClose);
    // Credit goes back as the tunnels' readers take their bytes, not as they arrive.
    nghttp2_option_set_no_auto_window_update(options.opt, 1);
    nghttp2_session* ng = nullptr;
    if (nghttp2_session_client_new2(&ng, callbacks.cbs, &c, options.opt) != 0) {
        return nullptr;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, c.lim.streamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxReplyHeaders},
    };
    if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                  c.lim.connectionWindow, 0x7fffffff))) != 0) {
        nghttp2_session_del(ng);
        return nullptr;
    }
    return ng;
}

nghttp2_nv header(std::string_view name, std::string_view value,
                  std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), flags};
}

H2Opened notTakenResult() {
    H2Opened r{upstreamError(Failure::upstreamClosed), true};
    return r;
}

H2Opened opened(ConnPtr t) {
    H2Opened r{std::move(t), false};
    return r;
}

H2Opened failed(UpstreamError e) {
    H2Opened r{std::move(e), false};
    return r;
}

asio::awaitable<H2Opened> openOn(std::shared_ptr<Core> c, std::string auth, std::string host,
                                 std::uint16_t port, Clock::time_point deadline) {
    if (!safeTargetHost(host)) {
        co_return failed(upstreamError(Failure::invalidTarget));
    }
    if (c->dead || c->goingAway || nghttp2_session_check_request_allowed(c->ng.get()) == 0) {
        co_return notTakenResult();
    }
    const std::string authority = net::joinHostPort(host, port);
    std::string agent = "VarnockConnectHelper/";
    agent += vkch::version;
    nghttp2_nv nva[4] = {
        header(":method", "CONNECT"),
        header(":authority", authority),
        header("user-agent", agent),
    };
    std::size_t count = 3;
    if (!auth.empty()) {
        // A secret: never in the compression tables, where a later header could probe it.
        nva[count++] = header("proxy-authorization", auth, NGHTTP2_NV_FLAG_NO_INDEX);
    }
    nghttp2_data_provider body{};
    body.read_callback = readData;
    auto t = std::make_shared<StreamConn>(c);
    const std::int32_t id =
        nghttp2_submit_request(c->ng.get(), nullptr, nva, count, &body, nullptr);
    if (id < 0) {
        co_return notTakenResult();
    }
    t->id = id;
    c->streams.emplace(id, t.get());
    c->shown.store(c->streams.size(), std::memory_order_relaxed);
    c->noteStream(c);
    Core::flush(c);

    asio::steady_timer wait(c->ex);
    wait.expires_at(deadline);
    t->waiter = &wait;
    co_await wait.async_wait(util::useTuple);
    t->waiter = nullptr;

    switch (t->phase) {
        case StreamConn::Phase::open:
            co_return opened(std::move(t));
        case StreamConn::Phase::answered: {
            auto err = connectReplyError(t->status);
            t->close();
            co_return failed(err ? *err : upstreamError(Failure::notHttpProxy));
        }
        case StreamConn::Phase::notTaken:
            co_return notTakenResult();
        default:
            // No answer in time, or the stream ended without one: as an HTTP/1.1 proxy that
            // stays silent or closes before its reply.
            t->close();
            co_return failed(upstreamError(Failure::notHttpProxy));
    }
}

}  // namespace

// ---- the session ----

Core::Core(ConnPtr c, H2Limits l)
    : ex(c->get_executor()), conn(std::move(c)), lim(l), heard(Clock::now()), silence(ex) {}

void Core::flush(const std::shared_ptr<Core>& c) {
    if (c->writing || c->dead) {
        return;
    }
    c->out.clear();
    while (c->out.size() < writeBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(c->ng.get(), &data);
        if (n < 0) {
            c->end(c, asio::error::connection_aborted, false);
            return;
        }
        if (n == 0) {
            break;
        }
        c->out.insert(c->out.end(), data, data + n);
    }
    if (c->out.empty()) {
        if (nghttp2_session_want_read(c->ng.get()) == 0 &&
            nghttp2_session_want_write(c->ng.get()) == 0) {
            c->end(c, asio::error::connection_aborted, false);
        }
        return;
    }
    c->writing = true;
    asio::async_write(*c->conn, asio::buffer(c->out), [c](error_code ec, std::size_t) {
        c->writing = false;
        if (c->dead) {
            c->conn->close();
            return;
        }
        if (ec) {
            c->end(c, asio::error::connection_aborted, false);
            return;
        }
        flush(c);
    });
}

void Core::end(const std::shared_ptr<Core>& c, error_code why, bool tellUpstream) {
    if (dead) {
        return;
    }
    dead = true;
    over.store(true, std::memory_order_relaxed);
    if (!why) {
        why = asio::error::connection_aborted;
    }
    auto gone = std::move(streams);
    streams.clear();
    shown.store(0, std::memory_order_relaxed);
    for (auto& [sid, t] : gone) {
        t->sessionEnded(why);
    }
    silence.cancel();
    // The upstream is told only when nothing else is being written: a write under way may
    // wait on a peer that reads nothing, and the session must end at once.
    if (!tellUpstream || writing || !ng) {
        conn->close();
    } else {
        nghttp2_session_terminate_session(ng.get(), NGHTTP2_NO_ERROR);
        out.clear();
        const std::uint8_t* data = nullptr;
        for (auto n = nghttp2_session_mem_send(ng.get(), &data); n > 0;
             n = nghttp2_session_mem_send(ng.get(), &data)) {
            out.insert(out.end(), data, data + n);
        }
        if (out.empty()) {
            conn->close();
        } else {
            writing = true;
            conn->setDeadline(Clock::now() + std::chrono::seconds(1));
            asio::async_write(*conn, asio::buffer(out), [c](error_code, std::size_t) {
                c->writing = false;
                c->conn->close();
            });
        }
    }
    if (whenEnded) {
        asio::post(ex, std::exchange(whenEnded, nullptr));
    }
}

void Core::noteStream(const std::shared_ptr<Core>& c) {
    const auto now = Clock::now();
    if (!pingOut && now - heard >= lim.pingAfter) {
        // Silent for long already: find out now whether it is still there, rather than let
        // this tunnel wait out its whole deadline on a dead connection.
        nghttp2_submit_ping(ng.get(), NGHTTP2_FLAG_NONE, nullptr);
        pingOut = true;
        pingSent = now;
    }
    watchSilence(c);
}

void Core::watchSilence(const std::shared_ptr<Core>& c) {
    if (dead || (streams.empty() && !pingOut)) {
        return;
    }
    const auto due = pingOut ? pingSent + lim.pingTimeout : heard + lim.pingAfter;
    if (silenceDue <= due) {
        return;  // an earlier check comes first and looks again
    }
    silenceDue = due;
    const auto mine = ++silenceWaits;
    silence.expires_at(due);
    silence.async_wait([c, mine](const error_code& ec) {
        if (ec || mine != c->silenceWaits) {
            return;
        }
        c->silenceDue = Clock::time_point::max();
        c->silenceCheck(c);
    });
}

void Core::silenceCheck(const std::shared_ptr<Core>& c) {
    if (dead) {
        return;
    }
    const auto now = Clock::now();
    if (pingOut && now >= pingSent + lim.pingTimeout) {
        end(c, asio::error::timed_out, false);
        return;
    }
    if (!pingOut && !streams.empty() && now >= heard + lim.pingAfter) {
        nghttp2_submit_ping(ng.get(), NGHTTP2_FLAG_NONE, nullptr);
        pingOut = true;
        pingSent = now;
        flush(c);
    }
    watchSilence(c);
}

H2Session H2Session::start(ConnPtr tls, H2Limits lim) {
    auto c = std::make_shared<Core>(std::move(tls), lim);
    c->ng.reset(newClientSession(*c));
    if (!c->ng) {
        c->end(c, asio::error::no_memory, false);
        return H2Session(std::move(c));
    }
    util::spawn(c->ex, readLoop(c), "h2 session: recovered from internal error");
    Core::flush(c);
    return H2Session(std::move(c));
}

asio::awaitable<H2Opened> H2Session::open(const Upstream& u, std::string host, std::uint16_t port,
                                          Clock::time_point deadline) const {
    return openOn(core, proxyAuthorization(u), std::move(host), port, deadline);
}

bool H2Session::canTake() const {
    if (core->dead || core->goingAway ||
        nghttp2_session_check_request_allowed(core->ng.get()) == 0) {
        return false;
    }
    const auto most = nghttp2_session_get_remote_settings(core->ng.get(),
                                                          NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return core->streams.size() < most;
}

std::size_t H2Session::tunnels() const { return core->shown.load(std::memory_order_relaxed); }

bool H2Session::ended() const { return core->over.load(std::memory_order_relaxed); }

void H2Session::close() const { core->end(core, asio::error::operation_aborted, true); }

void H2Session::onEnded(std::function<void()> done) const {
    if (core->dead) {
        asio::post(core->ex, std::move(done));
        return;
    }
    core->whenEnded = std::move(done);
}

}  // namespace vkch::upstream
