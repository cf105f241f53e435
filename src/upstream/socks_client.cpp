#include "upstream/socks_client.hpp"

#include <array>
#include <mutex>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/sys.hpp"

namespace vkch::upstream {
namespace {

constexpr std::uint8_t socksVersion = 5;
constexpr std::uint8_t methodNone = 0;
constexpr std::uint8_t methodLogin = 2;
constexpr std::uint8_t methodRefused = 255;
constexpr std::uint8_t cmdConnect = 1;

UpstreamError protocolErr(const char* msg) { return {"protocol", msg}; }
UpstreamError authErr(const char* msg) { return {"auth", msg}; }
UpstreamError pipelineErr(const char* msg) { return {"pipeline", msg}; }
UpstreamError writeFailed() { return {"unreachable", "upstream closed the connection"}; }
UpstreamError needLogin() {
    return authErr("upstream SOCKS5 proxy requires a username and password");
}
UpstreamError refusedAll() { return authErr("upstream SOCKS5 proxy refused all login methods"); }
UpstreamError badLogin() {
    return authErr("upstream SOCKS5 proxy rejected the username or password");
}
UpstreamError badReply() { return protocolErr("bad SOCKS5 reply"); }
UpstreamError notSocks() { return protocolErr("upstream is not a SOCKS5 proxy"); }

// RFC 1929 request; Validate caps both fields at 255 bytes, so each fits its length byte.
void appendLogin(std::string& out, const Upstream& u) {
    std::string_view user = std::string_view(u.Username).substr(0, 255);
    std::string_view pass = std::string_view(u.Password).substr(0, 255);
    out.push_back('\x01');
    out.push_back(static_cast<char>(user.size()));
    out.append(user);
    out.push_back(static_cast<char>(pass.size()));
    out.append(pass);
}

void appendRequest(std::string& out, std::uint8_t cmd, std::string_view host, std::uint16_t port) {
    out.push_back(static_cast<char>(socksVersion));
    out.push_back(static_cast<char>(cmd));
    out.push_back('\0');
    out.append(encodeSocksAddr(host, port));
}

asio::awaitable<bool> writeAll(Conn& c, const std::string& bytes) {
    auto [ec, n] =
        co_await asio::async_write(c, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

template <std::size_t N>
asio::awaitable<bool> readExact(Conn& c, std::array<std::uint8_t, N>& out) {
    auto [ec, n] =
        co_await asio::async_read(c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Reads until buf holds at least need bytes, taking whatever has arrived but never more
// than most in all.
asio::awaitable<bool> readAtLeast(Conn& c, std::string& buf, std::size_t need, std::size_t most) {
    while (buf.size() < need) {
        const std::size_t have = buf.size();
        buf.resize(most);
        auto [ec, n] = co_await c.async_read_some(asio::buffer(buf.data() + have, most - have),
                                                  asio::as_tuple(asio::use_awaitable));
        buf.resize(have + n);
        if (ec) {
            co_return buf.size() >= need;
        }
    }
    co_return true;
}

// Built outside the coroutine: GCC 12 at -O2 misreads an aggregate temporary in co_return.
SocksResult failed(UpstreamError e) {
    SocksResult r;
    r.err = std::move(e);
    return r;
}

std::mutex noPipeMu;
std::unordered_set<std::string>& noPipeSet() {
    static std::unordered_set<std::string> s;
    return s;
}

}  // namespace

std::string socksReplyText(std::uint8_t code) {
    switch (code) {
        case 1:
            return "upstream: general failure";
        case 2:
            return "upstream: connection not allowed";
        case 3:
            return "upstream: network unreachable";
        case 4:
            return "upstream: host unreachable";
        case 5:
            return "upstream: connection refused by target";
        case 6:
            return "upstream: TTL expired";
        case 7:
            return "upstream: command not supported";
        case 8:
            return "upstream: address type not supported";
        default:
            return "upstream: SOCKS5 error " + std::to_string(code);
    }
}

bool canPipeline(const Upstream& u) {
    {
        std::lock_guard lock(noPipeMu);
        if (noPipeSet().contains(u.addr())) {
            return false;
        }
    }
    return util::getEnv("VKCH_NO_PIPELINE") != std::optional<std::string>("1");
}

void noPipeline(const Upstream& u) {
    std::string key = u.addr();
    std::lock_guard lock(noPipeMu);
    noPipeSet().insert(std::move(key));
}

asio::awaitable<std::optional<UpstreamError>> socksPipelined(Conn& c, const Upstream& u,
                                                             std::string host, std::uint16_t port) {
    const bool login = !u.Username.empty();
    const std::uint8_t offered = login ? methodLogin : methodNone;

    std::string out{static_cast<char>(socksVersion), '\x01', static_cast<char>(offered)};
    if (login) {
        appendLogin(out, u);
    }
    appendRequest(out, cmdConnect, host, port);
    if (!co_await writeAll(c, out)) {
        co_return writeFailed();
    }

    // The three answers usually arrive together, so they are read in as few reads as
    // possible, yet never past the shortest successful answer (a zero-length bound name):
    // once the handshake succeeds, the connection carries only tunnel bytes.
    const std::size_t loginEnd = login ? 4 : 2;
    const std::size_t shortest = loginEnd + 3 + 4;
    std::string got;
    auto at = [&got](std::size_t i) { return static_cast<std::uint8_t>(got[i]); };
    if (!co_await readAtLeast(c, got, 2, shortest)) {
        co_return pipelineErr("no greeting reply");
    }
    if (at(0) != socksVersion) {
        co_return notSocks();
    }
    if (at(1) == methodRefused) {
        co_return login ? refusedAll() : needLogin();
    }
    if (at(1) != offered) {
        co_return pipelineErr("unexpected method");
    }
    if (login) {
        if (!co_await readAtLeast(c, got, 4, shortest)) {
            co_return pipelineErr("no login reply");
        }
        if (at(2) != 1) {
            co_return pipelineErr("bad login reply");
        }
        if (at(3) != 0) {
            co_return badLogin();
        }
    }
    if (!co_await readAtLeast(c, got, loginEnd + 3, shortest)) {
        co_return pipelineErr("no reply to the request");
    }
    if (at(loginEnd) != socksVersion) {
        co_return pipelineErr("bad reply");
    }
    if (at(loginEnd + 1) != 0) {
        co_return UpstreamError{"target", socksReplyText(at(loginEnd + 1))};
    }
    // The address's first bytes may be in hand already; the rest is read exactly.
    beast::flat_buffer addrStart;
    const std::string_view early = std::string_view(got).substr(loginEnd + 3);
    addrStart.commit(asio::buffer_copy(addrStart.prepare(early.size()), asio::buffer(early)));
    auto bound = co_await readSocksAddr(c, addrStart);
    if (bound.ec) {
        co_return badReply();
    }
    co_return std::nullopt;
}

asio::awaitable<SocksResult> socksRequest(Conn& c, const Upstream& u, std::uint8_t cmd,
                                          std::string host, std::uint16_t port) {
    const bool login = !u.Username.empty();
    std::string greeting =
        login ? std::string{'\x05', '\x02', '\x02', '\x00'} : std::string{'\x05', '\x01', '\x00'};
    if (!co_await writeAll(c, greeting)) {
        co_return failed(writeFailed());
    }
    std::array<std::uint8_t, 2> method{};
    if (!co_await readExact(c, method)) {
        co_return failed(protocolErr("upstream is not a SOCKS5 proxy (no greeting reply)"));
    }
    if (method[0] != socksVersion) {
        co_return failed(notSocks());
    }
    switch (method[1]) {
        case methodNone:
            break;
        case methodLogin: {
            if (!login) {
                co_return failed(needLogin());
            }
            std::string req;
            appendLogin(req, u);
            if (!co_await writeAll(c, req)) {
                co_return failed(writeFailed());
            }
            std::array<std::uint8_t, 2> status{};
            if (!co_await readExact(c, status)) {
                co_return failed(authErr("upstream closed the connection during login"));
            }
            if (status[1] != 0) {
                co_return failed(badLogin());
            }
            break;
        }
        case methodRefused:
            co_return failed(login ? refusedAll() : needLogin());
        default:
            co_return failed(protocolErr("upstream chose an unsupported SOCKS5 method"));
    }

    std::string req;
    appendRequest(req, cmd, host, port);
    if (!co_await writeAll(c, req)) {
        co_return failed(writeFailed());
    }
    std::array<std::uint8_t, 3> reply{};
    if (!co_await readExact(c, reply)) {
        co_return failed(protocolErr("upstream closed the connection after the request"));
    }
    if (reply[1] != 0) {
        co_return failed(UpstreamError{"target", socksReplyText(reply[1])});
    }
    auto bound = co_await readSocksAddr(c);
    if (bound.ec) {
        co_return failed(badReply());
    }
    co_return SocksResult{std::move(bound.addr), std::nullopt};
}

}  // namespace vkch::upstream
