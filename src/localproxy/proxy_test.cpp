#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "localproxy/proxy.hpp"
#include "localproxy/testing.hpp"
#include "upstream/dial.hpp"

namespace vkch::localproxy {
namespace {

using namespace std::chrono_literals;
using util::eventually;

// A proxy on its own io_context and network thread, as the helper runs it; a client that
// says nothing is let go soon.
class ProxyTest : public ::testing::Test {
protected:
    ProxyTest() { limits.handshake = 300ms; }
    void SetUp() override {
        boost::system::error_code ec;
        px = Proxy::ListenProxy(ioc, 0, std::make_shared<upstream::Dialer>(), ec, limits);
        ASSERT_TRUE(px) << ec.message();
        asio::co_spawn(ioc, px->Serve(), [this](std::exception_ptr) { served.set_value(); });
        net = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        if (!px) {
            return;
        }
        px->Close();
        EXPECT_EQ(servedFuture.wait_for(5s), std::future_status::ready);
        // The test's clients are gone by now: their connections end while the network thread
        // runs, or their tasks would be torn down with the io_context, after the proxy.
        eventually([&] { return px->Stats().Active == 0; }, 5s);
        ioc.stop();
        net.join();
    }

    // A blocking client of the proxy.
    tcp::socket connect() {
        tcp::socket s(clientCtx);
        s.connect({asio::ip::address_v4::loopback(), px->Port()});
        return s;
    }

    // True when the peer closes the socket within the time limit.
    static bool closedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        s.non_blocking(true);
        char buf[256];
        while (std::chrono::steady_clock::now() < end) {
            boost::system::error_code ec;
            s.read_some(asio::buffer(buf), ec);
            if (ec && ec != asio::error::would_block) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Core& core() { return TestSeam::core(*px); }

    Limits limits;
    asio::io_context ioc{1};
    asio::io_context clientCtx;
    std::unique_ptr<Proxy> px;
    std::promise<void> served;
    std::future<void> servedFuture = served.get_future();
    std::thread net;
};

// Accepted clients stay for the whole test.
class PatientProxyTest : public ProxyTest {
protected:
    PatientProxyTest() { limits.handshake = 30s; }
};

// Freed memory goes back after every 20 closed connections.
class ReleasingProxyTest : public PatientProxyTest {
protected:
    ReleasingProxyTest() {
        limits.releaseAfter = 20;
        limits.releaseDelay = 10ms;
    }
};

upstream::Upstream socks(std::string pass = "p") {
    return upstream::Upstream{"socks5", "proxy.example", 1080, "u", std::move(pass)};
}

TEST(ListenProxy, FallsBackToAFreePortWhenThePreferredOneIsTaken) {
    asio::io_context ioc;
    tcp::acceptor holder(ioc, {asio::ip::address_v4::loopback(), 0});
    auto taken = holder.local_endpoint().port();
    boost::system::error_code ec;
    auto px = Proxy::ListenProxy(ioc, taken, std::make_shared<upstream::Dialer>(), ec);
    ASSERT_TRUE(px) << ec.message();
    EXPECT_NE(px->Port(), taken);
    EXPECT_NE(px->Port(), 0);
}

TEST_F(ProxyTest, SilentClientIsClosedAtTheHandshakeDeadlineAndCounted) {
    auto s = connect();
    EXPECT_TRUE(eventually([&] { return px->Stats().Active == 1; }));
    EXPECT_TRUE(closedWithin(s, 5s));
    EXPECT_TRUE(eventually([&] { return px->Stats().Active == 0; }));
    auto st = px->Stats();
    EXPECT_EQ(st.Total, 1);
    EXPECT_EQ(st.Failed, 0);
}

// The history's clock ticks while something happens and stops after a second with nothing
// in it, so an idle helper is never woken for it; a new connection starts it again, and the
// seconds in between are there, empty.
TEST_F(PatientProxyTest, HistoryTicksOnlyWhileSomethingHappens) {
    auto ticking = [this] {
        std::promise<bool> seen;
        asio::post(ioc, [this, &seen] { seen.set_value(TestSeam::historyTicking(core())); });
        return seen.get_future().get();
    };
    EXPECT_FALSE(ticking()) << "nothing has happened yet";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto s = connect();
        EXPECT_TRUE(eventually([&] { return px->Stats().Active == 1; }));
        EXPECT_TRUE(ticking());
        // A second ends with the connection open.
        EXPECT_TRUE(eventually(
            [&] {
                auto h = px->History();
                return !h.open.empty() && h.open.back() == 1;
            },
            5s));
        s.close();
        EXPECT_TRUE(eventually([&] { return px->Stats().Active == 0; }));
        EXPECT_TRUE(eventually([&] { return !ticking(); }, 5s)) << "still ticking when idle";
        auto h = px->History();
        ASSERT_FALSE(h.open.empty());
        EXPECT_EQ(h.open.back(), 0);
    }
}

// Freed connection memory stays resident unless handed back: the proxy hands it back once
// per releaseAfter closed connections, and when the last open one closes.
TEST_F(ReleasingProxyTest, FreedMemoryGoesBackAfterABurstOfClosedConnections) {
    auto held = connect();
    ASSERT_TRUE(eventually([&] { return px->Stats().Active == 1; }));
    std::int64_t total = 1;
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto s = connect();
            s.close();
        }
        total += n;
        return eventually([&] { return px->Stats().Total == total && px->Stats().Active == 1; });
    };
    ASSERT_TRUE(burst(19));
    EXPECT_EQ(TestSeam::memoryReleases(core()), 0);
    ASSERT_TRUE(burst(1));
    EXPECT_TRUE(eventually([&] { return TestSeam::memoryReleases(core()) == 1; }));
    ASSERT_TRUE(burst(3));
    EXPECT_EQ(TestSeam::memoryReleases(core()), 1);
    held.close();
    EXPECT_TRUE(eventually([&] { return TestSeam::memoryReleases(core()) == 2; }));
}

// A helper that quits with browser connections open leaves them in TIME-WAIT on its port;
// the next helper must still get that port, and a second live listener on it never.
TEST_F(ProxyTest, ThePortOutlastsTimeWaitButIsNeverShared) {
    const auto port = px->Port();
    auto s = connect();
    // The proxy closes its side first (the handshake deadline), so TIME-WAIT is its own.
    EXPECT_TRUE(closedWithin(s, 5s));
    s.close();
    px->Close();
    ASSERT_EQ(servedFuture.wait_for(5s), std::future_status::ready);

    asio::io_context other;
    boost::system::error_code ec;
    auto next = Proxy::ListenProxy(other, port, std::make_shared<upstream::Dialer>(), ec);
    ASSERT_TRUE(next) << ec.message();
    EXPECT_EQ(next->Port(), port);
    auto third = Proxy::ListenProxy(other, port, std::make_shared<upstream::Dialer>(), ec);
    ASSERT_TRUE(third) << ec.message();
    EXPECT_NE(third->Port(), port);
}

TEST_F(PatientProxyTest, RealUpstreamChangeClosesOpenConnectionsAndClearsLastResult) {
    EXPECT_TRUE(px->SetUpstream(socks()));
    core().noteResult(std::nullopt);
    core().noteResult(
        upstream::UpstreamError{upstream::ErrorCode::timeout, "upstream proxy did not answer"});
    core().denied();
    auto s = connect();
    ASSERT_TRUE(eventually([&] { return px->Stats().Active == 1; }));

    EXPECT_FALSE(px->SetUpstream(socks())) << "equal settings change nothing";
    EXPECT_FALSE(closedWithin(s, 200ms));
    auto same = px->Stats();
    EXPECT_NE(same.LastOK, 0);
    EXPECT_NE(same.LastErrAt, 0);

    EXPECT_TRUE(px->SetUpstream(socks("other password")));
    EXPECT_TRUE(closedWithin(s, 5s));
    auto st = px->Stats();
    EXPECT_EQ(st.LastOK, 0);
    EXPECT_EQ(st.LastErrAt, 0);
    EXPECT_EQ(st.LastErrCode, "");
    EXPECT_EQ(st.LastErrMsg, "");
    EXPECT_EQ(st.Failed, 1);
    EXPECT_EQ(st.AuthDenied, 1);
    EXPECT_EQ(st.Total, 1);

    EXPECT_TRUE(px->SetUpstream(std::nullopt));
    EXPECT_FALSE(px->SetUpstream(std::nullopt));
    EXPECT_FALSE(px->Upstream().has_value());
}

// Counts how often the proxy tells its dialer that the settings changed.
class CountingDialer final : public upstream::Dialer {
public:
    void DropSpares() override {
        ++drops;
        upstream::Dialer::DropSpares();
    }
    std::atomic<int> drops{0};
};

// Connections warmed for the old upstream go with it; equal settings keep them.
TEST(SetUpstream, RealChangeDropsTheDialersSpares) {
    asio::io_context ioc;
    auto dialer = std::make_shared<CountingDialer>();
    boost::system::error_code ec;
    auto px = Proxy::ListenProxy(ioc, 0, dialer, ec);
    ASSERT_TRUE(px) << ec.message();
    EXPECT_TRUE(px->SetUpstream(socks()));
    EXPECT_FALSE(px->SetUpstream(socks()));
    EXPECT_EQ(dialer->drops, 1);
    EXPECT_TRUE(px->SetUpstream(socks("other password")));
    EXPECT_TRUE(px->SetUpstream(std::nullopt));
    EXPECT_EQ(dialer->drops, 3);
}

TEST_F(ProxyTest, NoteResultRecordsByCode) {
    struct Case {
        const char* name;
        std::optional<upstream::UpstreamError> err;
        bool failed;
        const char* code;  // expected last error code, "" when unchanged
        const char* msg;
    } cases[] = {
        {"success", std::nullopt, false, "", ""},
        {"auth", upstream::UpstreamError{upstream::ErrorCode::auth, "bad login"}, true, "auth",
         "bad login"},
        {"target is not the upstream's fault",
         upstream::UpstreamError{upstream::ErrorCode::target, "upstream: host unreachable", 4},
         true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        px->SetUpstream(std::nullopt);
        px->SetUpstream(socks(c.name));  // a real change clears the last result
        auto before = px->Stats();
        core().noteResult(c.err);
        auto after = px->Stats();
        EXPECT_EQ(after.Failed - before.Failed, c.failed ? 1 : 0);
        EXPECT_EQ(after.LastErrCode, c.code);
        EXPECT_EQ(after.LastErrMsg, c.msg);
        EXPECT_EQ(after.LastErrAt != 0, std::string(c.code) != "");
        EXPECT_EQ(after.LastOK != 0, !c.failed);
    }
}

// One failure at a time from the start, and the line it should write (none: held back).
struct FailureStep {
    const char* name;
    Clock::duration at;
    const upstream::UpstreamError& err;
    std::optional<std::string> line;
};

void expectLines(FailureLog& log, std::span<const FailureStep> steps) {
    const auto start = Clock::now();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(log.admit(s.err, start + s.at), s.line);
    }
}

// One failure after another, each at a time from the start: which ones reach the log. A
// code is one kind, whatever its message.
TEST(FailureLog, FirstOfEachCodeThenOneAWindowWithTheCountHeldBack) {
    using upstream::ErrorCode;
    const upstream::UpstreamError timeout{ErrorCode::timeout, "upstream proxy did not answer"};
    const upstream::UpstreamError auth{ErrorCode::auth, "upstream SOCKS5 proxy rejected it"};
    const upstream::UpstreamError refused{ErrorCode::target, "upstream: connection refused", 5};
    const upstream::UpstreamError forbidden{ErrorCode::target, "upstream HTTP proxy answered 403"};
    const FailureStep steps[] = {
        {"first timeout", 0s, timeout,
         "upstream failure: timeout: upstream proxy did not answer (check the proxy's address and "
         "port, or your network)"},
        {"same code at once", 1s, timeout, std::nullopt},
        {"same code, window not over", 59s, timeout, std::nullopt},
        {"another code is not held back", 59s, auth,
         "upstream failure: auth: upstream SOCKS5 proxy rejected it (check the proxy login in the "
         "extension)"},
        {"a target failure too", 59s, refused,
         "upstream failure: target: upstream: connection refused (the proxy could not reach this "
         "site)"},
        {"another message of that code is held back", 60s, forbidden, std::nullopt},
        {"window over: the count held back", 60s, timeout,
         "upstream failure: timeout: upstream proxy did not answer (check the proxy's address and "
         "port, or your network) (and 2 more held back)"},
        {"held again", 61s, timeout, std::nullopt},
        {"the other message counts with its code", 119s, forbidden,
         "upstream failure: target: upstream HTTP proxy answered 403 (the proxy could not reach "
         "this site) (and 1 more held back)"},
        {"a quiet code logs plainly", 200s, auth,
         "upstream failure: auth: upstream SOCKS5 proxy rejected it (check the proxy login in the "
         "extension)"},
    };
    FailureLog log;
    expectLines(log, steps);
}

// An upstream that fails each connection another way (each HTTP status, each SOCKS5 reply
// code) fails with one code: one line a window, whose count tells the rest.
TEST(FailureLog, EveryStatusAndReplyCodeIsOneKind) {
    FailureLog log;
    const auto now = Clock::now();
    EXPECT_EQ(log.admit(upstream::httpTargetError(400), now),
              "upstream failure: target: upstream HTTP proxy answered 400 (the proxy could not "
              "reach this site)");
    for (unsigned status = 401; status < 600; ++status) {
        EXPECT_FALSE(log.admit(upstream::httpTargetError(status), now).has_value()) << status;
    }
    for (unsigned reply = 1; reply < 256; ++reply) {
        EXPECT_FALSE(log.admit(upstream::socksTargetError(static_cast<std::uint8_t>(reply)), now)
                         .has_value())
            << reply;
    }
    EXPECT_EQ(log.admit(upstream::httpTargetError(502), now + FailureLog::window),
              "upstream failure: target: upstream HTTP proxy answered 502 (the proxy could not "
              "reach this site) (and 454 more held back)");
}

// However failures come to be told apart, at most the cap of lines (here 2) go out in a
// window; one held back by it is told with its code's next line.
TEST(FailureLog, AtMostTheCapOfLinesAWindowInAll) {
    using upstream::ErrorCode;
    const upstream::UpstreamError timeout{ErrorCode::timeout, "upstream proxy did not answer"};
    const upstream::UpstreamError auth{ErrorCode::auth, "bad login"};
    const upstream::UpstreamError protocol{ErrorCode::protocol, "not a proxy"};
    const upstream::UpstreamError unreachable{ErrorCode::unreachable, "cannot reach"};
    const FailureStep steps[] = {
        {"first line", 0s, timeout,
         "upstream failure: timeout: upstream proxy did not answer (check the proxy's address and "
         "port, or your network)"},
        {"second line", 1s, auth,
         "upstream failure: auth: bad login (check the proxy login in the extension)"},
        {"a third code waits for the next window", 2s, protocol, std::nullopt},
        {"and is counted", 3s, protocol, std::nullopt},
        {"next window", 60s, protocol,
         "upstream failure: protocol: not a proxy (check the proxy type) (and 2 more held back)"},
        {"another code", 61s, unreachable,
         "upstream failure: unreachable: cannot reach (check the proxy's address and port, or your "
         "network)"},
        {"a code whose own window is over waits too", 62s, timeout, std::nullopt},
        {"and is told next", 120s, timeout,
         "upstream failure: timeout: upstream proxy did not answer (check the proxy's address and "
         "port, or your network) (and 1 more held back)"},
    };
    FailureLog log(2);
    expectLines(log, steps);
}

TEST_F(ProxyTest, DialWithoutUpstreamFailsWithNoUpstream) {
    std::promise<upstream::Result<Dialed>> got;
    asio::co_spawn(
        ioc,
        [](Core& p) -> asio::awaitable<upstream::Result<Dialed>> {
            co_return co_await p.dial(Clock::now() + 1s, "example.com", 443);
        }(core()),
        [&](std::exception_ptr, upstream::Result<Dialed> r) { got.set_value(std::move(r)); });
    auto r = got.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), upstream::errNoUpstream());
    auto st = px->Stats();
    EXPECT_EQ(st.Failed, 1);
    EXPECT_EQ(st.LastErrCode, "no-upstream");
    EXPECT_EQ(st.LastErrMsg, "no upstream proxy set: choose one in the Varnock Connect extension");
}

TEST_F(PatientProxyTest, CloseStopsAcceptingButLeavesAcceptedConnections) {
    auto s = connect();
    ASSERT_TRUE(eventually([&] { return px->Stats().Active == 1; }));
    px->Close();
    EXPECT_EQ(servedFuture.wait_for(5s), std::future_status::ready);
    tcp::socket late(clientCtx);
    boost::system::error_code ec;
    late.connect({asio::ip::address_v4::loopback(), px->Port()}, ec);
    EXPECT_TRUE(ec) << "the listener is closed";
    EXPECT_FALSE(closedWithin(s, 200ms));
    EXPECT_EQ(px->Stats().Active, 1);
}

TEST(KeyOK, NoKeyAcceptsAnythingAndAKeyIsExact) {
    asio::io_context ioc;
    boost::system::error_code ec;
    auto px = Proxy::ListenProxy(ioc, 0, std::make_shared<upstream::Dialer>(), ec);
    ASSERT_TRUE(px);
    const Core& core = TestSeam::core(*px);
    EXPECT_TRUE(core.keyOK("", ""));
    EXPECT_TRUE(core.keyOK("anyone", "anything"));
    px->SetLocalKey("vkconnect", std::string(48, 'k'));
    EXPECT_TRUE(core.keyOK("vkconnect", std::string(48, 'k')));
    EXPECT_FALSE(core.keyOK("VKConnect", std::string(48, 'k')));
    EXPECT_FALSE(core.keyOK("vkconnect", std::string(47, 'k')));
    EXPECT_FALSE(core.keyOK("vkconnect", ""));
    EXPECT_FALSE(core.keyOK("", ""));
}

TEST(Stats, JsonHasEveryKey) {
    Stats s;
    s.LastErrCode = "timeout";
    auto j = statsToJson(s);
    for (const char* k : {"active", "total", "failed", "bytesUp", "bytesDown", "lastOk",
                          "lastErrorAt", "lastErrorCode", "lastError", "authDenied"}) {
        EXPECT_TRUE(j.contains(k)) << k;
    }
    EXPECT_EQ(j["lastErrorCode"], "timeout");
}

}  // namespace
}  // namespace vkch::localproxy
