#pragma once

// A Proxy on its own network thread, with a stand-in upstream connector that reaches
// loopback destinations directly (or fails on demand), for component tests and the load
// tool.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "localproxy/proxy.hpp"
#include "peers.hpp"
#include "upstream/dial.hpp"

namespace vkch::testing {

namespace asio = boost::asio;
using localproxy::Proxy;

struct DialRecord {
    std::string host;
    std::uint16_t port = 0;
};

class Rig {
public:
    static constexpr const char* testKey = "vkconnect-test-key-0123456789abcdef0123456789abcdef";

    /// key empty: no local key set. The proxy keeps limits.
    explicit Rig(std::string key = testKey, localproxy::Limits limits = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Proxy& proxy() { return *px; }
    std::uint16_t port() const { return px->Port(); }
    const std::string& key() const { return localKey; }

    /// Sets an upstream record (not validated) so that dials go through the stand-in.
    void setUpstream(std::string type = "socks5");

    /// A dial to a host named "fail.<code>" fails with that UpstreamError code and the
    /// message failMsg (a "target" failure with failReply set: the SOCKS5 failure of that
    /// reply code); "slow.<ms>.<host>" waits ms before it does what host says; any other
    /// host is reached at 127.0.0.1 on the asked port.
    std::string failMsg = "upstream failed";
    std::atomic<std::uint8_t> failReply{0};
    /// Where the stand-in for reaching the upstream proxy itself connects (UDP relay).
    std::atomic<std::uint16_t> proxyPort{0};
    std::vector<DialRecord> dials();

    /// Runs f on the network thread and waits for it.
    template <class F>
    void onNetwork(F f);

    /// The Basic value for the local key.
    std::string basicAuth() const;

private:
    friend asio::awaitable<upstream::Result<net::ConnPtr>> rigDial(Rig*, std::string,
                                                                   std::uint16_t);
    asio::io_context ioc;
    std::unique_ptr<Proxy> px;
    std::thread th;
    std::string localKey;
    std::mutex mu;
    std::vector<DialRecord> dialLog;
};

template <class F>
void Rig::onNetwork(F f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

/// One SOCKS5 CONNECT handshake with the key as login; the 10-byte reply.
std::string socksConnect(Sock& s, const std::string& user, const std::string& pass,
                         const std::string& host, std::uint16_t port,
                         const std::string& sendAhead = "");

}  // namespace vkch::testing
