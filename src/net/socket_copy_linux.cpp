#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "net/socket_copy.hpp"
#include "util/task.hpp"

namespace vkch::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes moved by one splice call; the pipe is grown towards this so bulk transfers need
// few system calls.
constexpr std::size_t spliceChunk = 1 << 20;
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

// The bytes a tunnel direction holds in its pipe between the two splices.
struct Piped {
    std::optional<Pipe> pipe;
    std::size_t inPipe = 0;
    std::int64_t written = 0;

    Piped() = default;
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;
    ~Piped() { release(); }

    // An empty pipe goes back to the pool; one that still holds bytes is closed with them.
    void release() {
        if (pipe) {
            if (inPipe == 0) {
                PipePool::get().give(*pipe);
            } else {
                PipePool::destroy(*pipe);
            }
            pipe.reset();
        }
    }
};

// Moves everything in the pipe to dst, waiting while dst cannot take more; false when dst
// fails.
asio::awaitable<bool> drain(tcp::socket& dst, Piped& p) {
    while (p.inPipe > 0) {
        ssize_t m = ::splice(p.pipe->r, nullptr, dst.native_handle(), nullptr, p.inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            p.inPipe -= static_cast<std::size_t>(m);
            p.written += m;
            continue;
        }
        if (m < 0 && errno == EINTR) {
            continue;
        }
        if (m < 0 && errno == EAGAIN) {
            auto [wec] = co_await dst.async_wait(tcp::socket::wait_write, util::useTuple);
            if (wec || !dst.is_open()) {
                co_return false;
            }
            continue;
        }
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<CopyResult> socketCopy(tcp::socket& dst, tcp::socket& src) {
    // splice(2) needs both sockets non-blocking; each is switched once per tunnel, not
    // once per direction.
    boost::system::error_code ec;
    for (auto* s : {&src, &dst}) {
        if (!ec && !s->native_non_blocking()) {
            s->native_non_blocking(true, ec);
        }
    }
    if (ec) {
        co_return CopyResult{};
    }

    Piped p;
    for (;;) {
        if (!p.pipe) {
            // Wait for data before taking a pipe, so idle tunnels hold none.
            auto [wec] = co_await src.async_wait(tcp::socket::wait_read, util::useTuple);
            if (wec || !src.is_open() || !dst.is_open()) {
                break;
            }
            p.pipe = PipePool::get().take();
            if (!p.pipe) {
                // Out of descriptors, say: the bytes are still in src, and a buffer will do.
                co_return CopyResult{p.written, false};
            }
        }
        ssize_t n = ::splice(src.native_handle(), nullptr, p.pipe->w, nullptr, spliceChunk,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            break;  // end of stream
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                p.release();
                continue;
            }
            break;
        }
        p.inPipe += static_cast<std::size_t>(n);
        if (!co_await drain(dst, p)) {
            break;
        }
    }
    co_return CopyResult{p.written, true};
}

}  // namespace vkch::net
