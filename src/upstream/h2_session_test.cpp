// The HTTP/2 session against an upstream played by nghttp2's own server side on loopback:
// the protocol corners real proxies do not show on demand (exact flow-control credit,
// refused streams, GOAWAY past a request, resets, replies that are not HTTP). The real
// proxies (nghttpx, haproxy) are in tests/upstream/h2_peers_test.cpp.

#include "upstream/h2_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "printers.hpp"
#include "run_task.hpp"
#include "script.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using namespace std::chrono_literals;
using net::error_code;
using net::tcp;

// An HTTP/2 CONNECT proxy played with nghttp2's server side on a loopback port. It answers
// each stream by the host of its :authority:
//   "ok"       200, then echoes every byte, and ends when the client ends
//   "flood"    200, then sends floodBytes as fast as the client's window allows
//   "early"    200 and "early" in the same write
//   "interim"  a 103, then 200, then echoes
//   "refuse"   RST_STREAM(REFUSED_STREAM)
//   "break"    200, "abc", and RST_STREAM(CONNECT_ERROR) once the client sends anything
//   "nostatus" a reply without :status
//   "silent"   nothing
// It records what each stream sent and whether (and when) the client ended it.
class FakeH2 {
public:
    struct Stream {
        std::string host;
        std::string received;
        bool clientEnded = false;
        std::string toSend;
        bool endAfterSend = false;
        std::uint64_t sent = 0;
        std::uint32_t resetBy = 0;  ///< the client's RST_STREAM code, when it reset
        bool closed = false;
    };

    explicit FakeH2(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), wake(io) {
        asio::co_spawn(io, serve(), [](std::exception_ptr) {});
    }
    ~FakeH2() {
        if (ng != nullptr) {
            nghttp2_session_del(ng);
        }
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    /// Sends GOAWAY naming lastId as the last stream it took.
    void goaway(std::int32_t lastId) {
        nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, lastId, NGHTTP2_NO_ERROR, nullptr, 0);
        kick();
    }
    /// What the client may still send on stream id, and on the connection.
    std::int32_t clientWindow(std::int32_t id) const {
        return nghttp2_session_get_stream_remote_window_size(ng, id);
    }
    std::int32_t connectionWindow() const { return nghttp2_session_get_remote_window_size(ng); }

    std::map<std::int32_t, Stream> streams;
    std::uint64_t floodBytes = 1024 * 1024;
    std::uint32_t maxStreams = 100;
    int pingsSeen = 0;

private:
    static FakeH2& self(void* p) { return *static_cast<FakeH2*>(p); }

    void kick() { wake.cancel(); }

    void reply(std::int32_t id, const char* status) {
        const std::string_view name = ":status";
        nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(status)), name.size(),
                      std::strlen(status), NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider prd{};
        prd.read_callback = readData;
        nghttp2_submit_response(ng, id, &nv, 1, &prd);
    }

    void answer(std::int32_t id) {
        auto& st = streams[id];
        const std::string& h = st.host;
        if (h == "ok") {
            reply(id, "200");
        } else if (h == "flood") {
            st.toSend = std::string(static_cast<std::size_t>(floodBytes), 'f');
            reply(id, "200");
        } else if (h == "early") {
            st.toSend = "early";
            reply(id, "200");
        } else if (h == "interim") {
            const std::string_view name = ":status";
            nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>("103")), name.size(), 3,
                          NGHTTP2_NV_FLAG_NONE};
            nghttp2_submit_headers(ng, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
            reply(id, "200");
        } else if (h == "refuse") {
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        } else if (h == "break") {
            st.toSend = "abc";
            reply(id, "200");
        } else if (h == "nostatus") {
            const std::string_view name = "server";
            nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>("fake")), name.size(),
                          4, NGHTTP2_NV_FLAG_NONE};
            nghttp2_submit_headers(ng, NGHTTP2_FLAG_END_STREAM, id, nullptr, &nv, 1, nullptr);
        }
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                        std::size_t nlen, const std::uint8_t* value, std::size_t vlen, std::uint8_t,
                        void* p) {
        const std::string_view n(reinterpret_cast<const char*>(name), nlen);
        if (n == ":authority") {
            std::string v(reinterpret_cast<const char*>(value), vlen);
            self(p).streams[f->hd.stream_id].host = v.substr(0, v.rfind(':'));
        }
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
        auto& me = self(p);
        if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            ++me.pingsSeen;
        }
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            me.answer(f->hd.stream_id);
        }
        if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            auto& st = me.streams[f->hd.stream_id];
            st.clientEnded = true;
            if (st.host == "ok" || st.host == "interim") {
                st.endAfterSend = true;
                nghttp2_session_resume_data(me.ng, f->hd.stream_id);
            }
        }
        return 0;
    }
    static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                      std::size_t len, void* p) {
        auto& me = self(p);
        auto& st = me.streams[id];
        st.received.append(reinterpret_cast<const char*>(d), len);
        if (st.host == "ok" || st.host == "interim") {
            st.toSend.append(reinterpret_cast<const char*>(d), len);
            nghttp2_session_resume_data(me.ng, id);
        } else if (st.host == "break") {
            nghttp2_submit_rst_stream(me.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CONNECT_ERROR);
        }
        return 0;
    }
    static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
        auto& st = self(p).streams[id];
        st.closed = true;
        st.resetBy = code;
        return 0;
    }
    static ssize_t readData(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                            void* p) {
        auto& st = self(p).streams[id];
        const std::size_t n = std::min(length, st.toSend.size());
        std::memcpy(buf, st.toSend.data(), n);
        st.toSend.erase(0, n);
        st.sent += n;
        if (st.toSend.empty() && st.endAfterSend) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    }

    // The socket is shared with serve(), which may end first: the writer wakes after it.
    asio::awaitable<void> writer(std::shared_ptr<tcp::socket> s) {
        for (;;) {
            for (;;) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(ng, &data);
                if (n <= 0) {
                    break;
                }
                auto [ec, w] = co_await asio::async_write(
                    *s, asio::buffer(data, static_cast<std::size_t>(n)), util::useTuple);
                if (ec) {
                    co_return;
                }
            }
            if (!s->is_open()) {
                co_return;
            }
            wake.expires_after(1h);
            co_await wake.async_wait(util::useTuple);
        }
    }

    asio::awaitable<void> serve() {
        auto [aec, accepted] = co_await acceptor.async_accept(util::useTuple);
        if (aec) {
            co_return;
        }
        auto sock = std::make_shared<tcp::socket>(std::move(accepted));
        auto& s = *sock;
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
        nghttp2_session_server_new(&ng, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams}};
        nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, 1);
        asio::co_spawn(acceptor.get_executor(), writer(sock), [](std::exception_ptr) {});
        std::vector<std::uint8_t> buf(16 * 1024);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), util::useTuple);
            if (n > 0 && nghttp2_session_mem_recv(ng, buf.data(), n) < 0) {
                break;
            }
            kick();
            if (ec) {
                break;
            }
        }
        error_code ignored;
        s.close(ignored);
        kick();
    }

    tcp::acceptor acceptor;
    asio::steady_timer wake;
    nghttp2_session* ng = nullptr;
};

Upstream login() { return Upstream{"https", "proxy.test", 443, "bob", "pa55word"}; }

asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(util::useTuple);
}

template <class Pred>
asio::awaitable<bool> until(Pred pred, Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
        co_await pause(5ms);
    }
    co_return pred();
}

asio::awaitable<H2Session> connect(FakeH2& fake, H2Limits lim = {}) {
    auto c = co_await vkch::testing::connectLoopback(fake.port());
    co_return H2Session::start(std::move(c), lim);
}

asio::awaitable<H2Opened> ask(const H2Session& s, const char* host, Clock::duration limit = 5s) {
    co_return co_await s.open(login(), host, 443, Clock::now() + limit);
}

struct H2SessionFake : ::testing::Test {
    template <class T>
    T run(asio::awaitable<T> task) {
        return vkch::testing::runTask(io, std::move(task), 20s);
    }
    asio::io_context io;
    FakeH2 fake{io};
};

// The request carries exactly the CONNECT headers, the login never indexed; the stream's
// answer maps as an HTTP/1.1 CONNECT reply's does, and a failure ends only its stream.
TEST_F(H2SessionFake, AnswersMapAsOverHttp11) {
    const UpstreamError notHttp = upstreamError(Failure::notHttpProxy);
    struct Case {
        const char* host;
        std::optional<UpstreamError> want;
        bool notTaken;
    };
    const Case cases[] = {
        {"ok", std::nullopt, false},
        {"interim", std::nullopt, false},
        {"refuse", upstreamError(Failure::upstreamClosed), true},
        {"nostatus", notHttp, false},
        {"silent", notHttp, false},
        {"bad host", upstreamError(Failure::invalidTarget), false},
        {"ok", std::nullopt, false},
    };
    auto failures = run([](FakeH2& f, const Case* cs,
                           std::size_t n) -> asio::awaitable<std::string> {
        auto s = co_await connect(f);
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = cs[i];
            auto r = co_await ask(s, c.host, 500ms);
            const std::string name = c.host;
            if (r.notTaken != c.notTaken) {
                out += name + ": notTaken " + std::to_string(r.notTaken) + "\n";
            }
            if (c.want) {
                if (r.tunnel) {
                    out += name + ": opened\n";
                } else if (!(r.tunnel.error() == *c.want)) {
                    out += name + ": " + r.tunnel.error().Error() + "\n";
                }
                continue;
            }
            if (!r.tunnel) {
                out += name + ": " + r.tunnel.error().Error() + "\n";
                continue;
            }
            co_await asio::async_write(**r.tunnel, asio::buffer(std::string("hi")), util::useTuple);
            if (co_await vkch::testing::readN(**r.tunnel, 2) != "hi") {
                out += name + ": no echo\n";
            }
            (*r.tunnel)->close();
        }
        if (!co_await until([&] { return s.tunnels() == 0 && s.canTake(); })) {
            out += "streams left: " + std::to_string(s.tunnels()) + "\n";
        }
        // The silent stream was reset when its deadline passed.
        for (auto& [id, st] : f.streams) {
            if (st.host == "silent" && st.resetBy != NGHTTP2_CANCEL) {
                out += "silent stream not cancelled\n";
            }
        }
        s.close();
        co_return out;
    }(fake, cases, std::size(cases)));
    EXPECT_EQ(failures, "");
}

// Our end goes out only when closeWrite is called, behind every byte written before it;
// bytes the upstream sends with its answer are kept for the first read.
TEST_F(H2SessionFake, EndsAndEarlyBytes) {
    auto failures = run([](FakeH2& f) -> asio::awaitable<std::string> {
        auto s = co_await connect(f);
        std::string out;
        auto early = co_await ask(s, "early");
        if (!early.tunnel) {
            co_return "early: " + early.tunnel.error().Error();
        }
        co_await pause(50ms);
        if (co_await vkch::testing::readN(**early.tunnel, 5) != "early") {
            out += "early bytes lost\n";
        }
        (*early.tunnel)->close();

        auto r = co_await ask(s, "ok");
        if (!r.tunnel) {
            co_return "ok: " + r.tunnel.error().Error();
        }
        const std::string body(200 * 1024, 'x');
        co_await asio::async_write(**r.tunnel, asio::buffer(body), util::useTuple);
        co_await pause(50ms);
        const auto& st = f.streams.rbegin()->second;
        if (st.clientEnded) {
            out += "ended before closeWrite\n";
        }
        (*r.tunnel)->closeWrite();
        std::string back;
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await (*r.tunnel)->async_read_some(asio::buffer(buf), util::useTuple);
            back.append(buf.data(), n);
            if (ec) {
                if (ec != asio::error::eof) {
                    out += "ended with " + ec.message() + "\n";
                }
                break;
            }
        }
        if (!st.clientEnded || st.received != body) {
            out += "the upstream got " + std::to_string(st.received.size()) + " bytes, ended " +
                   std::to_string(st.clientEnded) + "\n";
        }
        if (back != body) {
            out += "echo of " + std::to_string(back.size()) + " bytes\n";
        }
        // Both sides ended: the stream is closed without a reset.
        if (!co_await until([&] { return s.tunnels() == 0; }) || st.resetBy != NGHTTP2_NO_ERROR) {
            out += "stream left open or reset\n";
        }
        (*r.tunnel)->close();
        s.close();
        co_return out;
    }(fake));
    EXPECT_EQ(failures, "");
}

// A tunnel's credit goes back only as its reader takes the bytes: one whose reader waits
// holds at most its window and stops the upstream on that stream alone; the connection's
// credit keeps flowing, so even more stalled tunnels than its window covers hold up no
// other.
TEST_F(H2SessionFake, CreditFollowsTheReader) {
    H2Limits lim;
    lim.streamWindow = 64 * 1024;
    lim.connectionWindow = 128 * 1024;
    fake.floodBytes = 1024 * 1024;
    auto failures = run([](FakeH2& f, H2Limits l) -> asio::awaitable<std::string> {
        auto s = co_await connect(f, l);
        std::string out;
        std::vector<ConnPtr> stalled;
        for (int i = 0; i < 3; ++i) {
            auto r = co_await ask(s, "flood");
            if (!r.tunnel) {
                co_return "flood: " + r.tunnel.error().Error();
            }
            stalled.push_back(*r.tunnel);
        }
        auto sent = [&f](std::size_t i) {
            auto it = f.streams.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(i));
            return it->second.sent;
        };
        // Three times the stream window is more than the connection's: only credit given
        // back at arrival lets the third fill up.
        if (!co_await until([&] {
                return sent(0) == 64 * 1024 && sent(1) == 64 * 1024 && sent(2) == 64 * 1024;
            })) {
            out += "stalled streams got " + std::to_string(sent(0)) + ", " +
                   std::to_string(sent(1)) + ", " + std::to_string(sent(2)) + "\n";
        }
        co_await pause(100ms);
        if (sent(0) != 64 * 1024) {
            out += "a stalled stream got past its window: " + std::to_string(sent(0)) + "\n";
        }
        auto other = co_await ask(s, "ok");
        if (!other.tunnel) {
            co_return "ok: " + other.tunnel.error().Error();
        }
        co_await asio::async_write(**other.tunnel, asio::buffer(std::string(100 * 1024, 'o')),
                                   util::useTuple);
        auto echoed = co_await vkch::testing::readN(**other.tunnel, 100 * 1024);
        if (echoed.size() != 100 * 1024) {
            out += "the flowing tunnel got " + std::to_string(echoed.size()) + "\n";
        }
        (*other.tunnel)->close();

        // One read takes bytes; their credit goes back with the next read, not before.
        std::vector<char> buf(40 * 1024);
        auto [ec, n] = co_await stalled[0]->async_read_some(asio::buffer(buf), util::useTuple);
        co_await pause(100ms);
        if (sent(0) != 64 * 1024) {
            out += "credit came back before the next read\n";
        }
        // A read that finds bytes waiting completes at once; the one after gives back.
        co_await stalled[0]->async_read_some(asio::buffer(buf), util::useTuple);
        co_await stalled[0]->async_read_some(asio::buffer(buf), util::useTuple);
        if (!co_await until([&] { return sent(0) > 64 * 1024; })) {
            out += "no credit after reading\n";
        }
        // Read to the end: everything arrives.
        std::uint64_t total = n + 2 * buf.size();
        while (total < f.floodBytes) {
            auto [rec, m] = co_await stalled[0]->async_read_some(asio::buffer(buf), util::useTuple);
            total += m;
            if (rec) {
                break;
            }
        }
        if (total < f.floodBytes) {
            out += "read " + std::to_string(total) + " of the flood\n";
        }
        for (auto& t : stalled) {
            t->close();
        }
        s.close();
        co_return out;
    }(fake, lim));
    EXPECT_EQ(failures, "");
}

// A reset from the upstream (its connection to the destination broke) ends that tunnel at
// once, bytes not yet read included, and no other.
TEST_F(H2SessionFake, ResetEndsTheTunnelAtOnce) {
    auto failures = run([](FakeH2& f) -> asio::awaitable<std::string> {
        auto s = co_await connect(f);
        auto other = co_await ask(s, "ok");
        auto r = co_await ask(s, "break");
        if (!other.tunnel || !r.tunnel) {
            co_return "open failed";
        }
        std::string out;
        co_await pause(50ms);  // "abc" is waiting unread
        co_await asio::async_write(**r.tunnel, asio::buffer(std::string("x")), util::useTuple);
        co_await pause(50ms);
        std::vector<char> buf(16);
        auto [ec, n] = co_await (*r.tunnel)->async_read_some(asio::buffer(buf), util::useTuple);
        if (ec != asio::error::connection_reset || n != 0) {
            out += "read after the reset: " + std::to_string(n) + " bytes, " + ec.message() + "\n";
        }
        auto [wec, wn] =
            co_await asio::async_write(**r.tunnel, asio::buffer(std::string("y")), util::useTuple);
        if (wec != asio::error::connection_reset) {
            out += "write after the reset: " + wec.message() + "\n";
        }
        (*r.tunnel)->close();
        co_await asio::async_write(**other.tunnel, asio::buffer(std::string("ok")), util::useTuple);
        if (co_await vkch::testing::readN(**other.tunnel, 2) != "ok") {
            out += "the other tunnel broke\n";
        }
        (*other.tunnel)->close();
        s.close();
        co_return out;
    }(fake));
    EXPECT_EQ(failures, "");
}

// GOAWAY that names a stream before one we asked for: ours comes back "not taken" (to dial
// again), the one it took goes on, and the session ends after it.
TEST_F(H2SessionFake, GoawayPastARequestComesBackNotTaken) {
    auto failures = run([](FakeH2& f) -> asio::awaitable<std::string> {
        auto s = co_await connect(f);
        auto first = co_await ask(s, "ok");
        if (!first.tunnel) {
            co_return "ok: " + first.tunnel.error().Error();
        }
        bool ended = false;
        s.onEnded([&ended] { ended = true; });
        auto ex = co_await asio::this_coro::executor;
        std::optional<H2Opened> second;
        asio::co_spawn(
            ex,
            [](H2Session ss) -> asio::awaitable<H2Opened> {
                co_return co_await ask(ss, "silent");
            }(s),
            [&second](std::exception_ptr, H2Opened r) { second = std::move(r); });
        co_await until([&] { return f.streams.size() == 2; });
        f.goaway(f.streams.begin()->first);
        std::string out;
        if (!co_await until([&] { return second.has_value(); })) {
            co_return "the request past GOAWAY never came back";
        }
        if (!second->notTaken) {
            out += "the request past GOAWAY: " +
                   (second->tunnel ? std::string("opened") : second->tunnel.error().Error()) + "\n";
        }
        if (s.canTake()) {
            out += "takes tunnels after GOAWAY\n";
        }
        co_await asio::async_write(**first.tunnel, asio::buffer(std::string("go")), util::useTuple);
        if (co_await vkch::testing::readN(**first.tunnel, 2) != "go") {
            out += "the taken tunnel broke\n";
        }
        (*first.tunnel)->close();
        if (!co_await until([&] { return ended && s.ended(); })) {
            out += "the session outlived its last tunnel\n";
        }
        co_return out;
    }(fake));
    EXPECT_EQ(failures, "");
}

// A session that has been silent asks with a PING before a new tunnel waits on it.
TEST_F(H2SessionFake, PingsWhenSilent) {
    H2Limits lim;
    lim.pingAfter = 200ms;
    lim.pingTimeout = 5s;
    auto failures = run([](FakeH2& f, H2Limits l) -> asio::awaitable<std::string> {
        auto s = co_await connect(f, l);
        auto r = co_await ask(s, "ok");
        if (!r.tunnel) {
            co_return "ok: " + r.tunnel.error().Error();
        }
        std::string out;
        if (!co_await until([&] { return f.pingsSeen >= 2; }, 3s)) {
            out += "pings: " + std::to_string(f.pingsSeen) + "\n";
        }
        if (s.ended()) {
            out += "an answered PING ended the session\n";
        }
        (*r.tunnel)->close();
        s.close();
        co_return out;
    }(fake, lim));
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace vkch::upstream
