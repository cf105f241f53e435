/*
 * Runs the proxy on its own network thread with the outbound side replaced, so that a test chooses
 * by host name what a connection attempt does. RigDialer passes TCP dials to rigDial, which logs
 * the destination, obeys a "slow." or "fail." prefix and otherwise connects to loopback. The test
 * thread and the network thread share the dial log under mu. socksConnect plays the client's part
 * of the handshake.
 */
#include "rig.hpp"

#include <future>

#include "upstream/dial.hpp"
#include "util/base64.hpp"
#include "util/task.hpp"

namespace vkch::testing {

namespace {

// "fail.<code>" names the failure by its code's text.
upstream::UpstreamError failureNamed(std::string_view code, std::uint8_t reply,
                                     const std::string& msg) {
    using upstream::ErrorCode;
    for (auto c : {ErrorCode::noUpstream, ErrorCode::timeout, ErrorCode::unreachable,
                   ErrorCode::protocol, ErrorCode::auth, ErrorCode::target}) {
        if (upstream::codeText(c) == code) {
            // With a reply code set, the error is built from that code and msg goes unused.
            if (c == ErrorCode::target && reply != 0) {
                return upstream::socksTargetError(reply);
            }
            return {c, msg};
        }
    }
    // A name that matches none of the codes also ends as a protocol failure.
    return {ErrorCode::protocol, msg};
}

}  // namespace

asio::awaitable<upstream::Result<net::ConnPtr>> rigDial(Rig* rig, std::string host,
                                                        std::uint16_t port) {
    {
        // Logged before any prefix comes off, so dials() shows the name as requested. The block
        // releases the lock before the first co_await, so it is not held while the coroutine is
        // suspended.
        std::lock_guard lock(rig->mu);
        rig->dialLog.push_back({host, port});
    }
    if (host.rfind("slow.", 0) == 0) {
        // "slow.<ms>.<rest>": an upstream that takes its time, then does what rest says.
        auto dot = host.find('.', 5);
        // In "slow.250.site.test" the dot is at index 8, so the wait is 250 ms and "site.test"
        // remains.
        auto ms = std::stoi(host.substr(5, dot - 5));
        host = host.substr(dot + 1);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wait(ex, std::chrono::milliseconds(ms));
        co_await wait.async_wait(util::useTuple);
    }
    if (host.rfind("fail.", 0) == 0) {
        co_return failureNamed(host.substr(5), rig->failReply.load(), rig->failMsg);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    // The name is not resolved; the port alone picks the test's listener.
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, util::useTuple);
    if (ec) {
        // 5 is connection refused in SOCKS5, given here for whatever error the connect had.
        co_return upstream::socksTargetError(5);
    }
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return net::ConnPtr(std::make_shared<net::TcpConn>(std::move(s)));
}

// The stand-in connector: destinations on loopback, failures on demand.
class RigDialer final : public upstream::Dialer {
public:
    explicit RigDialer(Rig* r) : rig(r) {}
    asio::awaitable<upstream::Result<net::ConnPtr>> DialTCP(const upstream::Upstream&,
                                                            net::Clock::time_point,
                                                            std::string host,
                                                            std::uint16_t port) override {
        return rigDial(rig, std::move(host), port);
    }
    // The real association, with the upstream the rig plays on loopback.
    asio::awaitable<upstream::Result<upstream::Associated>> Associate(
        const upstream::Upstream& u, net::Clock::time_point deadline) override {
        // This copy lives in the coroutine frame until the association is done; its type and
        // credentials stay as given. The qualified call below reaches the base version instead of
        // recursing.
        upstream::Upstream local = u;
        local.Host = "127.0.0.1";
        local.Port = rig->proxyPort.load();
        co_return co_await upstream::Dialer::Associate(local, deadline);
    }

private:
    Rig* rig;
};

Rig::Rig(std::string key, localproxy::Limits limits) : localKey(std::move(key)) {
    boost::system::error_code ec;
    px = Proxy::ListenProxy(ioc, 0, std::make_shared<RigDialer>(this), ec, limits);
    if (!localKey.empty()) {
        px->SetLocalKey("vkconnect", localKey);
    }
    // Spawned before the thread starts, because run() returns once the context has no work.
    util::spawn(ioc.get_executor(), px->Serve(), "rig: accept loop failed");
    th = std::thread([this] { ioc.run(); });
}

Rig::~Rig() {
    px->Close();
    // Closing every client connection ends every task, so the network thread runs dry.
    px->SetUpstream(upstream::Upstream{"socks5", "closing.invalid", 1, "", ""});
    px->SetUpstream(std::nullopt);
    // The wait is bounded so that a stuck connection cannot hang the test. stop() comes after it,
    // since it abandons handlers still queued.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (px->Stats().Active > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioc.stop();
    th.join();
}

void Rig::setUpstream(std::string type) {
    // The address is from a range reserved for documentation and is not contacted: DialTCP ignores
    // the upstream and Associate puts loopback in its place.
    px->SetUpstream(upstream::Upstream{std::move(type), "192.0.2.10", 1080, "u", "p"});
}

std::vector<DialRecord> Rig::dials() {
    // Returns a copy made under the lock, so the caller can walk it while dials go on.
    std::lock_guard lock(mu);
    return dialLog;
}

std::string Rig::basicAuth() const {
    return "Basic " + util::base64Encode("vkconnect:" + localKey);
}

// The user, password and host lengths each travel in one byte, so none may exceed 255. A handshake
// that stops early returns its stage and the bytes read: "choice:" plus two is 9 long, "login:"
// plus two is 8, so neither passes for the 10-byte reply.
std::string socksConnect(Sock& s, const std::string& user, const std::string& pass,
                         const std::string& host, std::uint16_t port,
                         const std::string& sendAhead) {
    std::string greet("\x05\x01\x02", 3);
    // Appended piece by piece: GCC 12 at -O2 misreads the joined temporaries as an overflow.
    std::string login(1, '\x01');
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(pass.size());
    login += pass;
    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host;
    // High byte first: 443 is 0x01BB and goes out as 01 BB.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    // Everything in one write, as a pipelining client does.
    s.send(greet + login + req + sendAhead);
    auto choice = s.recvExact(2);
    if (choice != std::string("\x05\x02", 2)) {
        return "choice:" + choice;
    }
    auto status = s.recvExact(2);
    if (status != std::string("\x01\x00", 2)) {
        return "login:" + status;
    }
    // Tunnel data that arrives along with the reply stays in s.pending for the next read.
    return s.recvExact(10);
}

}  // namespace vkch::testing
