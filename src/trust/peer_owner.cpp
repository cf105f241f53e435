#include "trust/peer_owner.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "trust/socket_table.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"

namespace vkch::trust {
namespace ip = boost::asio::ip;
namespace asio = boost::asio;
using socket_table::Query;

namespace {

SocketOwner answerNow(const Query& q) {
    if (auto a = socket_table::quickAnswer(q)) {
        return std::move(*a);
    }
    if (!socket_table::tablesTell(q)) {
        return {};
    }
    std::vector<socket_table::Row> rows;
    if (!socket_table::readRows(q.proto(), rows)) {
        return {};
    }
    return socket_table::answerFromRows(q, rows);
}

// A lookup waiting for the tables, and how its asker learns the answer.
struct Pending {
    Query q;
    SocketOwner answer;
    std::function<void()> done;
};

// Reads the tables on a thread of its own, so that no reading ever holds up the network
// thread, and answers every lookup asked for while it read with one reading. Another account
// can ask for lookups as fast as it can connect: resting after each reading as long as it
// took keeps the tables to half a core at most, whatever it does.
class TableReader {
public:
    void add(std::shared_ptr<Pending> p) {
        std::lock_guard lock(mu);
        queue.push_back(std::move(p));
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
        ready.notify_one();
    }

private:
    void run() {
        constexpr auto mostRest = std::chrono::seconds(1);
        for (;;) {
            std::vector<std::shared_ptr<Pending>> batch;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [this] { return !queue.empty(); });
                batch.swap(queue);
            }
            const auto began = std::chrono::steady_clock::now();
            std::optional<std::vector<socket_table::Row>> tcpRows;
            std::optional<std::vector<socket_table::Row>> udpRows;
            for (const auto& p : batch) {
                auto& rows = p->q.proto() == socket_table::Proto::tcp ? tcpRows : udpRows;
                if (!rows) {
                    rows.emplace();
                    if (!socket_table::readRows(p->q.proto(), *rows)) {
                        rows->clear();
                    }
                }
                p->answer = socket_table::answerFromRows(p->q, *rows);
                auto done = std::move(p->done);
                done();
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::steady_clock::now() - began, mostRest));
        }
    }

    std::mutex mu;
    std::condition_variable ready;
    std::vector<std::shared_ptr<Pending>> queue;
    bool started = false;
};

TableReader& tableReader() {
    // Never destroyed: its thread runs for the life of the process.
    static auto* r = new TableReader;
    return *r;
}

asio::awaitable<SocketOwner> answerAsync(Query q) {
    if (auto a = socket_table::quickAnswer(q)) {
        co_return std::move(*a);
    }
    if (!socket_table::tablesTell(q)) {
        co_return SocketOwner{};
    }
    auto ex = co_await asio::this_coro::executor;
    struct Wait {
        explicit Wait(const asio::any_io_executor& e)
            : timer(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool finished = false;
    };
    auto wait = std::make_shared<Wait>(ex);
    auto p = std::make_shared<Pending>();
    p->q = std::move(q);
    // The answer comes back to the asker's thread; until then its io_context has work.
    p->done = [wait, work = asio::prefer(ex, asio::execution::outstanding_work.tracked)] {
        asio::post(work, [wait] {
            wait->finished = true;
            wait->timer.cancel();
        });
    };
    tableReader().add(p);
    // Nothing else runs on this thread before the wait begins, so the answer, posted here,
    // cannot come before it.
    if (!wait->finished) {
        co_await wait->timer.async_wait(util::useTuple);
    }
    co_return std::move(p->answer);
}

Query socketQuery(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    Query q;
    q.kind = Query::Kind::socket;
    q.local = local;
    q.remote = remote;
    return q;
}

Query udpQuery(const ip::udp::endpoint& sender, const ip::udp::endpoint& receiver) {
    Query q;
    q.kind = Query::Kind::udpSender;
    q.sender = sender;
    q.receiver = receiver;
    return q;
}

}  // namespace

const char* ownerText(Owner o) {
    switch (o) {
        case Owner::Us:
            return "us";
        case Owner::Other:
            return "other";
        case Owner::Unknown:
            return "unknown";
    }
    return "unknown";
}

bool passesOwnerCheck(const SocketOwner& o) {
    return socketOwnersKnown() ? o.ours() : o.who != Owner::Other;
}

SocketOwner tcpSocketOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    return answerNow(socketQuery(local, remote));
}

SocketOwner tcpListenerOwner(const ip::tcp::endpoint& local) {
    Query q;
    q.kind = Query::Kind::listener;
    q.local = local;
    return answerNow(q);
}

SocketOwner udpSenderOwner(const ip::udp::endpoint& sender, const ip::udp::endpoint& receiver) {
    return answerNow(udpQuery(sender, receiver));
}

SocketOwner tcpPeerOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    // The far end's own address is our peer, and its peer is us.
    return tcpSocketOwner(remote, local);
}

SocketOwner tcpPeerOwner(const ip::tcp::socket& s) {
    boost::system::error_code ec;
    const auto local = s.local_endpoint(ec);
    if (ec) {
        return {};
    }
    const auto remote = s.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    return tcpPeerOwner(local, remote);
}

asio::awaitable<SocketOwner> tcpPeerOwnerAsync(const ip::tcp::socket& s) {
    boost::system::error_code ec;
    const auto local = s.local_endpoint(ec);
    if (ec) {
        co_return SocketOwner{};
    }
    const auto remote = s.remote_endpoint(ec);
    if (ec) {
        co_return SocketOwner{};
    }
    co_return co_await answerAsync(socketQuery(remote, local));
}

asio::awaitable<SocketOwner> udpSenderOwnerAsync(ip::udp::endpoint sender,
                                                 ip::udp::endpoint receiver) {
    co_return co_await answerAsync(udpQuery(sender, receiver));
}

}  // namespace vkch::trust
