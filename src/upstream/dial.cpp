#include "upstream/dial.hpp"

#include <boost/asio/this_coro.hpp>

#include "net/socks_wire.hpp"
#include "upstream/dialer_state.hpp"
#include "upstream/h2_pool.hpp"
#include "upstream/handshake.hpp"
#include "upstream/proxy_conn.hpp"
#include "upstream/spare_life.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"

namespace vkch::upstream {
namespace {

using Way = PipeliningMemory::Way;

// Where a try's connection comes from.
enum class Source : unsigned char {
    spare,            ///< a ready spare, at the stage its warm-up reached
    fresh,            ///< a new connection
    freshStepByStep,  ///< a new connection, after the upstream misread a pipelined handshake
};

}  // namespace

bool pipeliningAllowedByEnvironment() {
    return util::getEnv("VKCH_NO_PIPELINE") != std::optional<std::string>("1");
}

Dialer::Dialer(DialSettings s) : settings(std::move(s)), state(std::make_shared<DialerState>()) {
    if (!settings.resolver) {
        settings.resolver = systemResolver();
    }
}

Dialer::~Dialer() = default;

void Dialer::DropSpares() {
    dropSpares(*state);
    dropH2Sessions(*state);
}

Dialer::Http2Use Dialer::Http2() const { return h2Use(*state); }

asio::awaitable<Result<ConnPtr>> Dialer::DialTCP(const Upstream& u, Clock::time_point deadline,
                                                 std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    const Ask ask{net::socks::cmdConnect, std::move(host), port};
    // An HTTPS upstream that takes HTTP/2 carries the tunnel on a shared connection; one
    // that chooses HTTP/1.1 leaves the new connection for the tunnel of its own.
    ConnPtr http11;
    if (u.Kind == ProxyKind::https && settings.http2 && h2Worth(*state, u, ex)) {
        auto h2 = co_await dialOverH2(state, settings, u, ask, deadline);
        if (h2.tunnel) {
            co_return std::move(*h2.tunnel);
        }
        http11 = std::move(h2.http11);
    }
    // A connection left unused (a spare carried the tunnel instead) is not kept.
    struct Unused {
        ConnPtr& conn;
        ~Unused() {
            if (conn) {
                conn->close();
            }
        }
    } unused{http11};
    auto spare = takeSpare(state, settings, u, ex);
    // At most three tries: a ready spare; a new connection; and a new one again, step by
    // step, when the upstream misread a pipelined handshake.
    Source source = spare.conn ? Source::spare : Source::fresh;
    for (;;) {
        ConnPtr conn;
        Stage stage = Stage::connected;
        if (source == Source::spare) {
            conn = std::move(spare.conn);
            stage = spare.stage;
        } else if (http11) {
            conn = std::move(http11);
        } else {
            auto opened = co_await openProxy(state->cache, settings, u, deadline);
            if (!opened) {
                co_return opened.error();
            }
            conn = std::move(*opened);
        }

        // Only a whole SOCKS5 handshake is pipelined, and only as the upstream's record says.
        const bool mayPipeline = settings.pipelining && u.Kind == ProxyKind::socks5 &&
                                 stage == Stage::connected && source != Source::freshStepByStep;
        auto ticket = state->pipelining.claim(mayPipeline ? u.addr() : std::string(), mayPipeline);
        const bool pipelined = ticket.way() != Way::stepByStep;
        auto steps = stepsFor(u, stage, Stage::open, ask, pipelined);
        if (!steps) {
            if (source == Source::spare) {
                noteSpareAnswered(*state, settings, true);
            }
            conn->close();
            co_return steps.error();
        }
        const auto handshakeDeadline = Clock::now() + settings.handshakeTimeout;
        conn->setDeadline(handshakeDeadline);
        // Only a probe must learn fast; an upstream that proved itself may take its time (a
        // slow destination delays the last reply, not a dropped request).
        const PipelinePatience patience{
            handshakeDeadline, settings.pipelineRoundTrips,
            ticket.way() == Way::pipelined ? settings.handshakeTimeout : settings.pipelineFloor};
        auto shaken = co_await shakeHands(conn, *steps, pipelined, patience);

        if (source == Source::spare) {
            // Dropped by the far side just as it was taken: that proves nothing about the
            // upstream, and the tunnel is dialled anew.
            const bool dropped = shaken.endedBeforeAnyReply && Clock::now() < handshakeDeadline;
            noteSpareAnswered(*state, settings, !dropped);
            if (dropped) {
                conn->close();
                source = Source::fresh;
                continue;
            }
        }
        state->pipelining.settle(ticket, shaken.answered, shaken.fault != PipelineFault::none);
        if (shaken.fault != PipelineFault::none) {
            // The upstream misread the pipelined bytes: it is remembered, and asked again
            // step by step on a new connection.
            conn->close();
            source = Source::freshStepByStep;
            continue;
        }
        if (!shaken.result) {
            conn->close();
            co_return shaken.result.error();
        }
        conn->clearDeadline();
        if (source != Source::spare) {
            noteDialSucceeded(state, settings, u, ex);
        }
        co_return std::move(shaken.result->conn);
    }
}

asio::awaitable<Result<Associated>> Dialer::Associate(const Upstream& u,
                                                      Clock::time_point deadline) {
    if (u.Kind != ProxyKind::socks5) {
        co_return upstreamError(Failure::notSocks);
    }
    auto opened = co_await openProxy(state->cache, settings, u, deadline);
    if (!opened) {
        co_return opened.error();
    }
    ConnPtr ctl = std::move(*opened);
    ctl->setDeadline(Clock::now() + settings.handshakeTimeout);
    const Ask ask{net::socks::cmdUdpAssociate, "0.0.0.0", 0};
    auto steps = stepsFor(u, Stage::connected, Stage::open, ask, false);
    auto shaken = co_await shakeHands(ctl, *steps, false);
    if (!shaken.result) {
        ctl->close();
        co_return shaken.result.error();
    }
    ctl->clearDeadline();
    co_return util::made<Associated>(std::move(ctl), std::move(shaken.result->bound));
}

}  // namespace vkch::upstream
