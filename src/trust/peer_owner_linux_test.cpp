// Sockets held by a second local account: a throwaway system user made for the suite runs
// a few lines of Python through runuser.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "trust/peer_owner.hpp"
#include "util/sys.hpp"

extern char** environ;

namespace vkch::trust {
namespace {
namespace ip = boost::asio::ip;
using ip::tcp;
using ip::udp;
using namespace std::chrono_literals;

constexpr const char* python = "/usr/bin/python3";

// server ADDR: listens on ADDR (dual-stack when IPv6), prints the port, prints "accepted"
// once a connection is taken (only after its first byte). client ADDR PORT: connects, prints its
// own port. udp BIND ADDR PORT: sends one datagram from BIND, prints its own port. Each holds its
// sockets until its standard input ends.
constexpr const char* script = R"(
import socket, sys, threading
def family(a): return socket.AF_INET6 if ':' in a else socket.AF_INET
mode = sys.argv[1]
if mode == 'server':
    s = socket.socket(family(sys.argv[2]), socket.SOCK_STREAM)
    if s.family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    # Taken only once data arrives: until then the kernel holds a request socket.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 30)
    s.bind((sys.argv[2], 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    held = []
    def take():
        held.append(s.accept()[0])
        print('accepted', flush=True)
    threading.Thread(target=take, daemon=True).start()
elif mode == 'client':
    c = socket.create_connection((sys.argv[2], int(sys.argv[3])))
    print(c.getsockname()[1], flush=True)
elif mode == 'udp':
    u = socket.socket(family(sys.argv[2]), socket.SOCK_DGRAM)
    u.bind((sys.argv[2], 0))
    u.sendto(b'x', (sys.argv[3], int(sys.argv[4])))
    print(u.getsockname()[1], flush=True)
sys.stdin.read()
)";

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output and error
};

Spawned spawn(const std::vector<std::string>& argv) {
    int inPipe[2];
    int outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        return {};
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Spawned s;
    if (::posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        s.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    s.in = inPipe[1];
    s.out = outPipe[0];
    return s;
}

// One line of output, or what came before end of output or the time-out.
std::string readLine(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return line;
        }
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line += c;
    }
}

// Ends a child by closing its input, and reaps it; killed if it does not end in time.
int finish(Spawned& s, std::chrono::milliseconds timeout = 10s) {
    if (s.in >= 0) {
        ::close(s.in);
        s.in = -1;
    }
    if (s.pid < 0) {
        return -1;
    }
    // Its output ends when it does.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{s.out, POLLIN, 0};
        char buf[256];
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(s.pid, SIGKILL);
            break;
        }
        if (::read(s.out, buf, sizeof buf) <= 0) {
            break;
        }
    }
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    ::close(s.out);
    s.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runToEnd(const std::vector<std::string>& argv) {
    auto s = spawn(argv);
    return finish(s, 60s);
}

// The script run as the throwaway user for the scope of a test.
class Peer {
public:
    Peer(const std::string& user, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"runuser", "-u", user, "--", python, "-I", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        proc = spawn(argv);
    }
    ~Peer() { finish(proc); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::string line() { return readLine(proc.out); }

    /// The port it printed, or nothing (the line is then in what).
    std::optional<std::uint16_t> port(std::string& what) {
        what = line();
        try {
            auto p = std::stoul(what);
            if (p > 0 && p < 65536) {
                return static_cast<std::uint16_t>(p);
            }
        } catch (...) {
        }
        return std::nullopt;
    }

private:
    Spawned proc;
};

class OtherUser : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        skipReason.clear();
        if (::geteuid() != 0) {
            skipReason = "making a second account needs root";
            return;
        }
        if (::access(python, X_OK) != 0) {
            skipReason = std::string(python) + " is not installed";
            return;
        }
        user = "vkpo" + std::to_string(::getpid() % 1000000);
        runToEnd({"userdel", user});
        if (runToEnd({"useradd", "--system", "-M", "-s", "/usr/sbin/nologin", user}) != 0) {
            skipReason = "useradd failed";
            return;
        }
        made = true;
        const passwd* pw = ::getpwnam(user.c_str());
        account = pw != nullptr ? "uid " + std::to_string(pw->pw_uid) : "";
    }
    static void TearDownTestSuite() {
        if (made && runToEnd({"userdel", user}) != 0) {
            runToEnd({"userdel", "-f", user});
        }
        made = false;
    }
    void SetUp() override {
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
        readSocketTablesForTest(GetParam());
    }
    void TearDown() override { readSocketTablesForTest(false); }

    // The answer for a socket of the throwaway user, with the account it names.
    static void expectOther(const SocketOwner& o, const char* what) {
        EXPECT_STREQ(ownerText(o.who), "other") << what;
        EXPECT_EQ(o.account, account) << what;
        EXPECT_FALSE(o.ours()) << what;
    }

    static inline std::string user;
    static inline std::string account;
    static inline bool made = false;
    static inline std::string skipReason;
    boost::asio::io_context io;
};

std::string paramName(const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "Tables" : "Diagnostics";
}

INSTANTIATE_TEST_SUITE_P(Source, OtherUser, ::testing::Bool(), paramName);

TEST_P(OtherUser, AClientOfAnotherAccountIsAnotherUsers) {
    for (const char* addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        tcp::acceptor acceptor(io, {ip::make_address(addr), 0});
        Peer peer(user, {"client", addr, std::to_string(acceptor.local_endpoint().port())});
        std::string what;
        auto clientPort = peer.port(what);
        ASSERT_TRUE(clientPort) << what;
        tcp::socket server = acceptor.accept();
        ASSERT_EQ(server.remote_endpoint().port(), *clientPort);
        expectOther(tcpPeerOwner(server), "the client, seen by the server");
    }
}

// A squatter on the port: whatever address it binds that covers the one asked for, it reads
// as another user's, and so does the server end of a connection to it, before and after it
// accepts.
TEST_P(OtherUser, AListenerOfAnotherAccountIsAnotherUsers) {
    struct Case {
        const char* bind;
        const char* connectTo;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
        {"::", "127.0.0.1"},
        {"::", "::1"},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " for " + c.connectTo);
        Peer peer(user, {"server", c.bind});
        std::string what;
        auto port = peer.port(what);
        ASSERT_TRUE(port) << what;
        const tcp::endpoint target{ip::make_address(c.connectTo), *port};
        expectOther(tcpListenerOwner(target), "the listener");

        tcp::socket client(io);
        client.connect(target);
        expectOther(tcpPeerOwner(client), "the server end, not yet accepted");
        boost::asio::write(client, boost::asio::buffer("x", 1));
        ASSERT_EQ(peer.line(), "accepted");
        expectOther(tcpPeerOwner(client), "the server end, accepted");
    }
}

class OwnConnection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { readSocketTablesForTest(GetParam()); }
    void TearDown() override { readSocketTablesForTest(false); }
    boost::asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Source, OwnConnection, ::testing::Bool(), paramName);

// With accepts deferred until data arrives, a connected client's server end stays a request
// socket, which the kernel reports as held by uid 0: it is its listener's.
TEST_P(OwnConnection, TheServerEndOfADeferredConnectionIsItsListeners) {
    tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
    int seconds = 30;
    ASSERT_EQ(::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                           sizeof seconds),
              0);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    EXPECT_STREQ(ownerText(tcpPeerOwner(client).who), "us");
}

// The kernel's own lookup knows that an IPv6-only listener on [::] takes no IPv4; the
// tables do not say, so there it counts as taking IPv4 too.
TEST_P(OwnConnection, AnIPv6OnlyListenerTakesIPv4OnlyAsTheTablesSeeIt) {
    tcp::acceptor acceptor(io, tcp::v6());
    acceptor.set_option(ip::v6_only(true));
    acceptor.bind({ip::address_v6::any(), 0});
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();
    EXPECT_STREQ(ownerText(tcpListenerOwner({ip::address_v4::loopback(), port}).who),
                 GetParam() ? "us" : "unknown");
    EXPECT_STREQ(ownerText(tcpListenerOwner({ip::address_v6::loopback(), port}).who), "us");
}

TEST_P(OtherUser, AUdpSenderOfAnotherAccountIsAnotherUsers) {
    struct Case {
        const char* bind;
        const char* receiver;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("from ") + c.bind + " to " + c.receiver);
        udp::socket receiver(io, {ip::make_address(c.receiver), 0});
        Peer peer(user,
                  {"udp", c.bind, c.receiver, std::to_string(receiver.local_endpoint().port())});
        std::string what;
        auto port = peer.port(what);
        ASSERT_TRUE(port) << what;
        char byte;
        udp::endpoint from;
        receiver.receive_from(boost::asio::buffer(&byte, 1), from);
        ASSERT_EQ(from.port(), *port);
        expectOther(udpSenderOwner(from, receiver.local_endpoint()), "the sender");
    }
}

}  // namespace
}  // namespace vkch::trust
