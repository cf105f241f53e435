#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_copy.hpp"

namespace vkch::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes moved by one splice call; the pipe is grown towards this so bulk transfers need
// few system calls.
constexpr std::size_t spliceChunk = 1 << 20;
// A direction moves this much with plain reads and writes before it turns to splice: most
// tunnels carry a request and its answer, and for them a pipe and the switch to
// non-blocking mode cost more system calls than the copies they save.
constexpr std::int64_t spliceAfter = 256 * 1024;
// Plain copies go through one buffer per thread, held only between a read and the write
// that follows it without waiting, so an idle tunnel holds none.
constexpr std::size_t scratchSize = 64 * 1024;
// A waiting coroutine keeps a deferred operation's result in its own frame; use_awaitable
// would allocate a frame for each wait, which every idle tunnel direction would hold.
constexpr auto waitTok = asio::as_tuple(asio::deferred);
// Idle pipes cost two descriptors each, which a process near its limit needs elsewhere.
constexpr std::size_t maxIdlePipes = 8;

struct Pipe {
    int r = -1;
    int w = -1;
};

// Pipes are held only while bytes sit in them, so an idle tunnel owns none: a thousand
// quiet tunnels cost no pipe descriptors and no kernel pipe pages.
class PipePool {
public:
    static PipePool& get() {
        static PipePool pool;
        return pool;
    }

    std::optional<Pipe> take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                Pipe p = idle.back();
                idle.pop_back();
                return p;
            }
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return std::nullopt;
        }
        // Best effort: a larger pipe means fewer round trips; the default still works.
        (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(spliceChunk));
        return Pipe{fds[0], fds[1]};
    }

    // Only empty pipes come back; one that still holds bytes is closed instead.
    void give(Pipe p) {
        {
            std::lock_guard lock(mu);
            if (idle.size() < maxIdlePipes) {
                idle.push_back(p);
                return;
            }
        }
        destroy(p);
    }

    static void destroy(Pipe p) {
        ::close(p.r);
        ::close(p.w);
    }

private:
    std::mutex mu;
    std::vector<Pipe> idle;
};

char* scratch() {
    thread_local std::unique_ptr<char[]> buf(new char[scratchSize]);
    return buf.get();
}

// One direction's copy between its waits. Plain copies come first: read into the scratch
// buffer and written at once, and what dst cannot take yet is held here. Past spliceAfter
// bytes the bulk moves through a pipe, held only while bytes sit in it.
class Flow {
public:
    enum class Step {
        wait,  // src has nothing more now
        full,  // dst cannot take what is held
        ended  // src ended, or either side failed
    };

    Flow(tcp::socket& to, tcp::socket& from) : dst(to), src(from) {}
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;
    ~Flow() { releasePipe(); }

    /// Moves what src holds now, without waiting.
    Step pump() {
        for (;;) {
            if (!splicing && written >= spliceAfter && !plainOnly) {
                splicing = startSplice();
                plainOnly = !splicing;
            }
            auto step = splicing ? splicePass() : plainPass();
            if (step) {
                return *step;
            }
        }
    }

    /// Waits until dst has taken everything held; false when dst failed.
    asio::awaitable<bool> flush() {
        if (!held.empty()) {
            auto [ec, n] = co_await asio::async_write(dst, asio::buffer(held), waitTok);
            written += static_cast<std::int64_t>(n);
            held = std::vector<char>();
            co_return !ec;
        }
        while (inPipe > 0) {
            auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, waitTok);
            if (ec || !dst.is_open()) {
                co_return false;
            }
            if (auto step = drainPipe(); step && *step == Step::ended) {
                co_return false;
            }
        }
        co_return true;
    }

    std::int64_t written = 0;

private:
    // splice(2) needs both sockets non-blocking; each is switched once per tunnel, not once
    // per direction. A socket that cannot be switched keeps the plain copies.
    bool startSplice() {
        boost::system::error_code ec;
        for (auto* s : {&src, &dst}) {
            if (!ec && !s->native_non_blocking()) {
                s->native_non_blocking(true, ec);
            }
        }
        return !ec;
    }

    // One read and its write; a step when the pump stops.
    std::optional<Step> plainPass() {
        char* buf = scratch();
        ssize_t n = ::recv(src.native_handle(), buf, scratchSize, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                return std::nullopt;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Step::wait : Step::ended;
        }
        auto size = static_cast<std::size_t>(n);
        ssize_t m = ::send(dst.native_handle(), buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Step::ended;
        }
        auto sent = m > 0 ? static_cast<std::size_t>(m) : 0;
        written += static_cast<std::int64_t>(sent);
        if (sent < size) {
            // The scratch buffer serves other tunnels while this one waits for dst.
            held.assign(buf + sent, buf + size);
            return Step::full;
        }
        // A short read emptied the socket, and a wait costs less than a read that finds
        // nothing; a full one may have left more behind.
        if (size < scratchSize) {
            return Step::wait;
        }
        return std::nullopt;
    }

    // One splice into the pipe and out of it; a step when the pump stops.
    std::optional<Step> splicePass() {
        if (!pipe) {
            pipe = PipePool::get().take();
            if (!pipe) {
                // Out of descriptors, say: the bytes are still in src, and plain copies
                // will do.
                splicing = false;
                plainOnly = true;
                return std::nullopt;
            }
        }
        ssize_t n = ::splice(src.native_handle(), nullptr, pipe->w, nullptr, spliceChunk,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            return Step::ended;
        }
        if (n < 0) {
            if (errno == EINTR) {
                return std::nullopt;
            }
            if (errno == EAGAIN) {
                releasePipe();
                return Step::wait;
            }
            return Step::ended;
        }
        inPipe += static_cast<std::size_t>(n);
        if (auto step = drainPipe()) {
            return step;
        }
        // As with plain copies, a short splice emptied the socket.
        if (static_cast<std::size_t>(n) < spliceChunk) {
            releasePipe();
            return Step::wait;
        }
        return std::nullopt;
    }

    // Moves what the pipe holds to dst as far as dst takes it.
    std::optional<Step> drainPipe() {
        while (inPipe > 0) {
            ssize_t m = ::splice(pipe->r, nullptr, dst.native_handle(), nullptr, inPipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                inPipe -= static_cast<std::size_t>(m);
                written += m;
            } else if (m < 0 && errno == EAGAIN) {
                return Step::full;
            } else if (m == 0 || errno != EINTR) {
                return Step::ended;
            }
        }
        return std::nullopt;
    }

    // An empty pipe goes back to the pool; one that still holds bytes is closed with them.
    void releasePipe() {
        if (pipe) {
            if (inPipe == 0) {
                PipePool::get().give(*pipe);
            } else {
                PipePool::destroy(*pipe);
            }
            pipe.reset();
        }
    }

    tcp::socket& dst;
    tcp::socket& src;
    std::vector<char> held;
    std::optional<Pipe> pipe;
    std::size_t inPipe = 0;
    bool splicing = false;
    bool plainOnly = false;
};

// Adds to moved what was written since the last time it was told.
void tell(std::atomic<std::int64_t>* moved, std::int64_t written, std::int64_t& told) {
    if (moved != nullptr && written != told) {
        moved->fetch_add(written - told, std::memory_order_relaxed);
        told = written;
    }
}

}  // namespace

asio::awaitable<CopyResult> socketCopy(tcp::socket& dst, tcp::socket& src,
                                       std::atomic<std::int64_t>* moved) {
    // An idle direction waits in this frame, so it holds little: the flow's state, one wait
    // and how much of what it wrote it told so far.
    Flow flow(dst, src);
    std::int64_t told = 0;
    for (;;) {
        tell(moved, flow.written, told);
        auto [wec] = co_await src.async_wait(tcp::socket::wait_read, waitTok);
        if (wec || !src.is_open() || !dst.is_open()) {
            break;
        }
        auto step = flow.pump();
        while (step == Flow::Step::full) {
            tell(moved, flow.written, told);
            bool took = co_await flow.flush();
            step = took ? flow.pump() : Flow::Step::ended;
        }
        if (step == Flow::Step::ended) {
            break;
        }
    }
    tell(moved, flow.written, told);
    co_return CopyResult{flow.written, true};
}

}  // namespace vkch::net
