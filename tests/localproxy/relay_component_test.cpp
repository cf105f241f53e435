#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "localproxy/relay.hpp"
#include "rig.hpp"
#include "testsupport.hpp"

namespace vkch::testing {
namespace {

using namespace std::chrono_literals;

struct Tunnel {
    Sock client;
    Sock site;
};

Tunnel openTunnel(Rig& rig, Listener& origin, const std::string& ahead = "") {
    Tunnel t;
    t.client = Sock::connectTo(rig.port());
    auto reply = socksConnect(t.client, "vkconnect", rig.key(), "site.test", origin.port(), ahead);
    EXPECT_EQ(reply.size(), 10u);
    t.site = origin.accept();
    EXPECT_TRUE(t.site.ok());
    return t;
}

// The bytes the history holds, up and down, over the seconds it has closed.
std::pair<std::int64_t, std::int64_t> historyBytes(Rig& rig) {
    auto h = rig.proxy().History();
    std::int64_t up = 0;
    std::int64_t down = 0;
    for (auto n : h.bytesUp) {
        up += n;
    }
    for (auto n : h.bytesDown) {
        down += n;
    }
    return {up, down};
}

std::string randomBytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

TEST(Relay, ClientHalfCloseLetsTheAnswerFlow) {
    Rig rig;
    rig.setUpstream();
    Listener origin;
    auto t = openTunnel(rig, origin);
    ASSERT_TRUE(t.client.send("request"));
    t.client.shutdownWrite();
    // The site sees the request and then end of stream, and can still answer.
    EXPECT_EQ(t.site.recvAll(), "request");
    ASSERT_TRUE(t.site.send("answer after half-close"));
    EXPECT_EQ(t.client.recvExact(23), "answer after half-close");
    t.site.close();
    EXPECT_TRUE(t.client.closedByPeer());
    EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
    EXPECT_EQ(rig.proxy().Stats().BytesUp, 7);
    EXPECT_EQ(rig.proxy().Stats().BytesDown, 23);
}

// A direction copies its first bytes through a buffer and the rest socket to socket; a
// half-close reaches the site in either phase and the answer flows in either phase.
TEST(Relay, HalfCloseOnEitherSideOfTheSwitchToSocketCopy) {
    struct Case {
        const char* name;
        std::size_t request;
        std::size_t answer;
    };
    const Case cases[] = {
        {"small request, answer past the switch", 7, 1 << 20},
        {"request past the switch, small answer", 600 * 1024, 23},
        {"both past the switch", 700 * 1024, 900 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.setUpstream();
        Listener origin;
        auto t = openTunnel(rig, origin);
        const auto request = randomBytes(c.request);
        const auto answer = randomBytes(c.answer).substr(1) + "!";
        std::thread client([&] {
            t.client.send(request);
            t.client.shutdownWrite();
        });
        EXPECT_TRUE(t.site.recvAll(30s) == request);
        client.join();
        std::thread site([&] { t.site.send(answer); });
        EXPECT_TRUE(t.client.recvExact(answer.size(), 30s) == answer);
        site.join();
        t.site.close();
        EXPECT_TRUE(t.client.closedByPeer());
        EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
        EXPECT_EQ(rig.proxy().Stats().BytesUp, static_cast<std::int64_t>(c.request));
        EXPECT_EQ(rig.proxy().Stats().BytesDown, static_cast<std::int64_t>(c.answer));
    }
}

TEST(Relay, GraceEndsATunnelWhoseOtherSideStaysOpen) {
    struct Case {
        const char* name;
        bool siteClosesFirst;
        std::string ahead;  // sent with the handshake: the client's side holds them first
    };
    const Case cases[] = {
        {"site closes first", true, ""},
        {"site closes first, client sent bytes ahead", true, "ahead"},
        {"client half-closes", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localproxy::Limits limits;
        limits.grace = 300ms;
        Rig rig(Rig::testKey, limits);
        rig.setUpstream();
        Listener origin;
        auto t = openTunnel(rig, origin, c.ahead);
        if (c.siteClosesFirst) {
            t.site.shutdownWrite();
            // The client sees end of stream, keeps its side open, and is closed by the grace.
            EXPECT_TRUE(t.client.closedByPeer(10s));
            EXPECT_TRUE(t.site.closedByPeer(10s));
        } else {
            t.client.shutdownWrite();
            EXPECT_TRUE(t.site.closedByPeer(10s));
            EXPECT_TRUE(t.client.closedByPeer(10s));
        }
        EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
    }
}

TEST(Relay, UpstreamChangeClosesOpenTunnels) {
    Rig rig;
    rig.setUpstream();
    Listener origin;
    auto a = openTunnel(rig, origin);
    auto b = openTunnel(rig, origin);
    rig.setUpstream("http");
    for (auto* t : {&a, &b}) {
        EXPECT_TRUE(t->client.closedByPeer());
        EXPECT_TRUE(t->site.closedByPeer());
    }
}

TEST(Relay, BulkBytesArriveIntactBothWaysAndCountOncePerDirection) {
    // Plain TCP on both sides: the socket-to-socket path, which takes no relay buffers.
    // The bytes sent ahead go first, then the rest without a buffer.
    Rig rig;
    rig.setUpstream();
    Listener origin;
    auto madeBefore = localproxy::BufferPool::made();
    auto t = openTunnel(rig, origin, "ahead|");
    auto up = randomBytes(3 << 20);
    auto down = randomBytes(5 << 20);
    std::thread sender([&] { t.site.send(down); });
    ASSERT_TRUE(t.client.send(up));
    EXPECT_TRUE(t.site.recvExact(6 + up.size(), 30s) == "ahead|" + up);
    EXPECT_TRUE(t.client.recvExact(down.size(), 30s) == down);
    sender.join();
    // The counters do not move while the tunnel is open; the history has the bytes as they
    // moved, once their second is over.
    EXPECT_EQ(rig.proxy().Stats().BytesDown, 0);
    const std::pair<std::int64_t, std::int64_t> moved{6 + up.size(), down.size()};
    EXPECT_TRUE(eventually([&] { return historyBytes(rig) == moved; }, 5s))
        << historyBytes(rig).first << " up, " << historyBytes(rig).second << " down";
    t.client.close();
    t.site.close();
    EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
    EXPECT_EQ(rig.proxy().Stats().BytesUp, static_cast<std::int64_t>(6 + up.size()));
    EXPECT_EQ(rig.proxy().Stats().BytesDown, static_cast<std::int64_t>(down.size()));
    EXPECT_EQ(localproxy::BufferPool::made(), madeBefore);
    // Its end counts nothing twice.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(historyBytes(rig), moved);
}

// Takes every descriptor this process may still open, under a lowered limit, for the scope.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &old);
        std::size_t open = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            ++open;
        }
        rlimit low = old;
        low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open + 64);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted = errno == EMFILE;
                break;
            }
            held.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : held) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &old);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool exhausted = false;

private:
    rlimit old{};
    std::vector<int> held;
};

// At the open-file limit the socket-to-socket path gets no pipe. The tunnel must carry on
// through a buffer, not end as though the source had closed.
TEST(Relay, WithoutADescriptorForAPipeTheTunnelCarriesOnThroughABuffer) {
    Rig rig;
    rig.setUpstream();
    Listener origin;
    auto t = openTunnel(rig, origin);
    auto up = randomBytes(2 << 20);
    auto down = randomBytes(3 << 20);
    // The site's sender runs from before the descriptors run out until after they are back:
    // starting and ending a thread is no part of what is tested, and the sanitizers' checks
    // on the way need a descriptor.
    std::promise<void> running, go, finish;
    std::thread sender([&, started = go.get_future(), done = finish.get_future()]() mutable {
        running.set_value();
        started.wait();
        t.site.send(down);
        done.wait();
    });
    running.get_future().wait();
    {
        DescriptorsExhausted full;
        EXPECT_TRUE(full.exhausted);
        go.set_value();
        EXPECT_TRUE(t.client.send(up));
        EXPECT_TRUE(t.site.recvExact(up.size(), 30s) == up);
        EXPECT_TRUE(t.client.recvExact(down.size(), 30s) == down);
    }
    finish.set_value();
    sender.join();
    t.client.close();
    t.site.close();
    EXPECT_TRUE(eventually([&] { return rig.proxy().Stats().Active == 0; }));
    EXPECT_EQ(rig.proxy().Stats().BytesUp, static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(rig.proxy().Stats().BytesDown, static_cast<std::int64_t>(down.size()));
    // The buffer's copies reach the history as they go, and the end adds nothing.
    const std::pair<std::int64_t, std::int64_t> moved{up.size(), down.size()};
    EXPECT_TRUE(eventually([&] { return historyBytes(rig) == moved; }, 5s))
        << historyBytes(rig).first << " up, " << historyBytes(rig).second << " down";
}

}  // namespace
}  // namespace vkch::testing
