#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/ip.hpp"
#include "trust/peer_owner.hpp"
#include "trust/socket_table.hpp"

// The kernel answers "which socket has this address pair" over NETLINK_SOCK_DIAG with one
// message, so a lookup per accepted connection costs one round trip. Where that interface
// is refused (a sandbox, a kernel without it) the same rows are read from /proc/net.
namespace vkch::trust {
using net::unmapped;
namespace ip = boost::asio::ip;
using socket_table::Row;
using socket_table::RowState;

namespace {

std::atomic<bool> forceTables{false};

// After the diagnostics refused (a sandbox), they are asked again this much later: the tables
// read meanwhile cost far more, and the refusal may have been passing.
constexpr auto retryDiagAfter = std::chrono::seconds(60);

// Per protocol: whether the diagnostics are known to answer, or until when they are known
// not to. "No such socket" is also what a kernel without the protocol's handler says, so
// the first such answer is checked against a socket made for the purpose.
struct DiagHealth {
    std::uint8_t protocol;
    std::atomic<bool> answered{false};
    std::atomic<std::int64_t> refusedUntil{0};  // steady clock, in its ticks

    bool refusedNow() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() < refusedUntil.load();
    }
    void refuse() {
        refusedUntil.store(
            (std::chrono::steady_clock::now() + retryDiagAfter).time_since_epoch().count());
    }
};
DiagHealth tcpDiag{IPPROTO_TCP};
DiagHealth udpDiag{IPPROTO_UDP};

SocketOwner ownerOfUid(std::uint32_t uid) {
    return {uid == ::geteuid() ? Owner::Us : Owner::Other, "uid " + std::to_string(uid)};
}

class Fd {
public:
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// ---- socket diagnostics ----

enum class DiagStatus { Found, NotFound, Failed, Refused };

struct DiagAnswer {
    DiagStatus status = DiagStatus::Failed;
    std::uint8_t state = 0;
    ip::address local;
    std::uint16_t localPort = 0;
    ip::address remote;
    std::uint16_t remotePort = 0;
    std::uint32_t uid = 0;
};

DiagAnswer answer(DiagStatus s) {
    DiagAnswer a;
    a.status = s;
    return a;
}

void putAddress(const ip::address& a, __be32 out[4]) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

ip::address getAddress(std::uint8_t family, const __be32 in[4]) {
    if (family == AF_INET) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), in, b.size());
        return ip::address_v4(b);
    }
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in, b.size());
    return ip::address_v6(b);
}

// Each thread keeps one socket to the diagnostics: a lookup is then one message each way,
// and a process out of descriptors still has it.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    /// The socket, opened when needed; -1 with the status saying why when it cannot be.
    int get(DiagStatus& why) {
        if (fd >= 0) {
            return fd;
        }
        fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) {
            // Out of descriptors or memory passes; a system that will not let us open one at
            // all is a refusal.
            const int e = errno;
            why = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EINTR
                      ? DiagStatus::Failed
                      : DiagStatus::Refused;
            return -1;
        }
        // The kernel answers at once; the bound only keeps a broken system from hanging us.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    void drop() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd = -1;
};

// Asks the kernel for the one socket of protocol whose id is (src:sport, dst:dport), both
// addresses of one family. What src and dst mean is the protocol's own (see the callers).
DiagAnswer diagQuery(std::uint8_t protocol, const ip::address& src, std::uint16_t sport,
                     const ip::address& dst, std::uint16_t dport) {
    thread_local DiagSocket sock;
    DiagStatus why = DiagStatus::Failed;
    const int fd = sock.get(why);
    if (fd < 0) {
        return answer(why);
    }
    // Whatever goes wrong below, the next lookup starts on a fresh socket.
    struct DropUnlessDone {
        DiagSocket& s;
        bool done = false;
        ~DropUnlessDone() {
            if (!done) {
                s.drop();
            }
        }
    } guard{sock};

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    static std::atomic<std::uint32_t> nextSeq{1};
    const std::uint32_t seq = nextSeq.fetch_add(1);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = src.is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = protocol;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(sport);
    msg.req.id.idiag_dport = htons(dport);
    putAddress(src, msg.req.id.idiag_src);
    putAddress(dst, msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        return answer(errno == EPERM || errno == EACCES ? DiagStatus::Refused : DiagStatus::Failed);
    }

    alignas(nlmsghdr) char buf[8192];
    // Only the kernel's answer counts; anything else that reaches this socket is skipped,
    // a bounded number of times.
    for (int datagrams = 0; datagrams < 16; ++datagrams) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return answer(DiagStatus::Failed);
        }
        if (from.nl_pid != 0) {
            continue;
        }
        auto len = static_cast<unsigned int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) {
                continue;
            }
            guard.done = true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    return answer(DiagStatus::Failed);
                }
                const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (err == ENOENT) {
                    return answer(DiagStatus::NotFound);
                }
                return answer(err == EPERM || err == EACCES || err == EOPNOTSUPP
                                  ? DiagStatus::Refused
                                  : DiagStatus::Failed);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return answer(DiagStatus::Failed);
            }
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) {
                return answer(DiagStatus::Failed);
            }
            DiagAnswer a;
            a.status = DiagStatus::Found;
            a.state = m->idiag_state;
            a.local = unmapped(getAddress(m->idiag_family, m->id.idiag_src));
            a.localPort = ntohs(m->id.idiag_sport);
            a.remote = unmapped(getAddress(m->idiag_family, m->id.idiag_dst));
            a.remotePort = ntohs(m->id.idiag_dport);
            a.uid = m->idiag_uid;
            return a;
        }
    }
    return answer(DiagStatus::Failed);
}

// ---- /proc/net tables ----

bool parseHex(std::string_view text, std::uint32_t& v) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each address as the native-order 32-bit words of its network-order
// bytes; copying the words back in native order restores the bytes.
bool parseProcAddress(std::string_view text, ip::address& addr, std::uint16_t& port) {
    const auto colon = text.find(':');
    if ((colon != 8 && colon != 32) || text.size() != colon + 5) {
        return false;
    }
    std::uint32_t words[4] = {};
    for (std::size_t w = 0; w < colon / 8; ++w) {
        if (!parseHex(text.substr(w * 8, 8), words[w])) {
            return false;
        }
    }
    std::uint32_t p = 0;
    if (!parseHex(text.substr(colon + 1), p)) {
        return false;
    }
    port = static_cast<std::uint16_t>(p);
    if (colon == 8) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), words, b.size());
        addr = ip::address_v4(b);
    } else {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), words, b.size());
        addr = ip::address_v6(b);
    }
    return true;
}

// The rows of /proc/net/<name> and <name>6; false when neither can be read. Read whole with
// plain reads and parsed in place: another account can fill the table with tens of
// thousands of rows.
bool readProcTable(const char* name, bool tcp, std::vector<Row>& rows) {
    bool any = false;
    std::string text;
    for (const std::string& file :
         {std::string("/proc/net/") + name, std::string("/proc/net/") + name + "6"}) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            continue;
        }
        any = true;
        text.clear();
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::string_view rest(text);
        rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the column names
        while (!rest.empty()) {
            const auto end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(rest.size(), end + 1));
            // Fields: slot, local, remote, state, queues, timer, retransmits, uid, ...
            std::string_view field[8];
            std::size_t got = 0;
            while (got < 8) {
                const auto start = line.find_first_not_of(' ');
                if (start == std::string_view::npos) {
                    break;
                }
                line.remove_prefix(start);
                const auto stop = std::min(line.find(' '), line.size());
                field[got++] = line.substr(0, stop);
                line.remove_prefix(stop);
            }
            Row r;
            std::uint32_t uid = 0;
            if (got < 8 || !parseProcAddress(field[1], r.local, r.localPort) ||
                !parseProcAddress(field[2], r.remote, r.remotePort) ||
                std::from_chars(field[7].data(), field[7].data() + field[7].size(), uid).ec !=
                    std::errc()) {
                continue;
            }
            if (tcp && field[3] == "0A") {
                r.state = RowState::Listening;
            } else if (tcp && field[3] == "06") {
                r.state = RowState::Gone;  // TIME-WAIT, shown with uid 0
            }
            r.owner = uid;
            rows.push_back(std::move(r));
        }
    }
    return any;
}

// Asks the diagnostics for a socket of the protocol made here and now: Found when they
// answer for that protocol at all.
DiagStatus probe(std::uint8_t protocol) {
    const bool tcp = protocol == IPPROTO_TCP;
    Fd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (tcp && ::listen(fd.get(), 1) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return DiagStatus::Failed;
    }
    const ip::address lo = ip::address_v4::loopback();
    const std::uint16_t port = ntohs(a.sin_port);
    // A listener is asked for with no peer; an unconnected UDP socket takes from anyone.
    return tcp ? diagQuery(protocol, lo, port, ip::address_v4::any(), 0).status
               : diagQuery(protocol, lo, 0, lo, port).status;
}

// Runs a diagnostics query and turns a Found answer into the owner with fromDiag; nothing
// when the tables must answer instead: the diagnostics are refused (then for a while, as
// DiagHealth says), or this one failed (out of descriptors, say), which changes nothing
// for the next.
template <class Ask, class FromDiag>
std::optional<SocketOwner> diagLookup(DiagHealth& health, Ask ask, FromDiag fromDiag) {
    if (forceTables.load() || health.refusedNow()) {
        return std::nullopt;
    }
    const DiagAnswer a = ask();
    switch (a.status) {
        case DiagStatus::Found:
            health.answered.store(true);
            return fromDiag(a);
        case DiagStatus::NotFound:
            if (health.answered.load()) {
                return SocketOwner{};
            }
            switch (probe(health.protocol)) {
                case DiagStatus::Found:
                    health.answered.store(true);
                    return SocketOwner{};
                case DiagStatus::Failed:
                    return std::nullopt;
                case DiagStatus::NotFound:
                case DiagStatus::Refused:
                    health.refuse();
                    return std::nullopt;
            }
            return std::nullopt;
        case DiagStatus::Refused:
            health.refuse();
            return std::nullopt;
        case DiagStatus::Failed:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SocketOwner> quickListener(const ip::tcp::endpoint& local) {
    const auto at = unmapped(local.address());
    const ip::address none =
        at.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any());
    return diagLookup(
        tcpDiag,
        // With no peer, the kernel's lookup finds the listener that a connection to local
        // would reach, whatever address it is bound to and whether it is IPv6-only.
        [&] { return diagQuery(IPPROTO_TCP, at, local.port(), none, 0); },
        [](const DiagAnswer& a) {
            return a.state == TCP_LISTEN ? ownerOfUid(a.uid) : SocketOwner{};
        });
}

std::optional<SocketOwner> quickSocket(const ip::tcp::endpoint& local,
                                       const ip::tcp::endpoint& remote) {
    const auto la = unmapped(local.address());
    const auto ra = unmapped(remote.address());
    const ip::tcp::endpoint l{la, local.port()};
    return diagLookup(
        tcpDiag,
        // For TCP the id names the socket's own end as the source.
        [&] { return diagQuery(IPPROTO_TCP, la, local.port(), ra, remote.port()); },
        [&](const DiagAnswer& a) -> std::optional<SocketOwner> {
            // Without an exact match the kernel falls back to a listener on the local end.
            if (a.state == TCP_LISTEN || a.local != la || a.localPort != local.port() ||
                a.remote != ra || a.remotePort != remote.port()) {
                return SocketOwner{};
            }
            if (a.state == TCP_TIME_WAIT) {
                return SocketOwner{};
            }
            if (a.state == TCP_SYN_RECV) {
                // Mostly a request socket (the handshake is not complete on this side, or
                // the listener defers accepting until data arrives), which the kernel
                // reports as held by uid 0. Its listener's account will own it.
                return quickListener(l);
            }
            return ownerOfUid(a.uid);
        });
}

std::optional<SocketOwner> quickUdpSender(const ip::udp::endpoint& sender,
                                          const ip::udp::endpoint& receiver) {
    const auto from = unmapped(sender.address());
    const auto to = socket_table::effectiveReceiver(sender, receiver);
    return diagLookup(
        udpDiag,
        // For UDP the kernel looks the id up as an arriving datagram: from the source to the
        // socket at the destination, so the sender's address goes in as the destination.
        [&] { return diagQuery(IPPROTO_UDP, to.address(), to.port(), from, sender.port()); },
        [&](const DiagAnswer& a) -> SocketOwner {
            if (a.localPort != sender.port()) {
                return {};
            }
            return ownerOfUid(a.uid);
        });
}

}  // namespace

bool socketOwnersKnown() { return true; }

namespace socket_table {

std::optional<SocketOwner> quickAnswer(const Query& q) {
    switch (q.kind) {
        case Query::Kind::socket: {
            auto la = unmapped(q.local.address());
            auto ra = unmapped(q.remote.address());
            if (la.is_v4() != ra.is_v4()) {
                return SocketOwner{};  // the two ends of no connection
            }
            return quickSocket(q.local, q.remote);
        }
        case Query::Kind::listener:
            return quickListener(q.local);
        case Query::Kind::udpSender: {
            auto from = unmapped(q.sender.address());
            auto to = effectiveReceiver(q.sender, q.receiver).address();
            if (from.is_v4() != to.is_v4()) {
                return SocketOwner{};
            }
            return quickUdpSender(q.sender, q.receiver);
        }
    }
    return SocketOwner{};
}

bool tablesTell(const Query&) { return true; }

bool readRows(Proto p, std::vector<Row>& rows) {
    return p == Proto::tcp ? readProcTable("tcp", true, rows) : readProcTable("udp", false, rows);
}

SocketOwner rowOwner(const Row& r) { return ownerOfUid(static_cast<std::uint32_t>(r.owner)); }

}  // namespace socket_table

void readSocketTablesForTest(bool on) { forceTables.store(on); }

}  // namespace vkch::trust
