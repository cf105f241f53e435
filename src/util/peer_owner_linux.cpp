#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/ip.hpp"
#include "util/peer_owner.hpp"
#include "util/socket_table.hpp"

// The kernel answers "which socket has this address pair" over NETLINK_SOCK_DIAG with one
// message, so a lookup per accepted connection costs one round trip. Where that interface
// is refused (a sandbox, a kernel without it) the same rows are read from /proc/net.
namespace vkch::util {
namespace ip = boost::asio::ip;
using socket_table::Row;
using socket_table::RowState;

namespace {

std::atomic<bool> forceTables{false};

// Per protocol: whether the diagnostics are known to answer, or known not to. "No such
// socket" is also what a kernel without the protocol's handler says, so the first such
// answer is checked against a socket made for the purpose.
struct DiagHealth {
    std::uint8_t protocol;
    std::atomic<bool> answered{false};
    std::atomic<bool> refused{false};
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

// Asks the kernel for the one socket of protocol whose id is (src:sport, dst:dport), both
// addresses of one family. What src and dst mean is the protocol's own (see the callers).
DiagAnswer diagQuery(std::uint8_t protocol, const ip::address& src, std::uint16_t sport,
                     const ip::address& dst, std::uint16_t dport) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return answer(DiagStatus::Refused);
    }
    // The kernel answers at once; the bound only keeps a broken system from hanging us.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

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
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
        return answer(errno == EPERM || errno == EACCES ? DiagStatus::Refused : DiagStatus::Failed);
    }

    alignas(nlmsghdr) char buf[8192];
    // Only the kernel's answer counts; anything else that reaches this socket is skipped,
    // a bounded number of times.
    for (int datagrams = 0; datagrams < 16; ++datagrams) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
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

// The rows of /proc/net/<name> and <name>6; false when neither can be read.
bool readProcTable(const char* name, bool tcp, std::vector<Row>& rows) {
    bool any = false;
    for (const std::string& file :
         {std::string("/proc/net/") + name, std::string("/proc/net/") + name + "6"}) {
        std::ifstream in(file);
        if (!in) {
            continue;
        }
        any = true;
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            std::uint64_t uid = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid)) {
                continue;
            }
            Row r;
            if (!parseProcAddress(local, r.local, r.localPort) ||
                !parseProcAddress(remote, r.remote, r.remotePort)) {
                continue;
            }
            if (tcp && state == "0A") {
                r.state = RowState::Listening;
            } else if (tcp && state == "06") {
                r.state = RowState::Gone;  // TIME-WAIT, shown with uid 0
            }
            r.owner = uid;
            rows.push_back(std::move(r));
        }
    }
    return any;
}

template <class Match>
SocketOwner fromTable(const char* name, bool tcp, Match match) {
    std::vector<Row> rows;
    if (!readProcTable(name, tcp, rows)) {
        return {};
    }
    std::optional<SocketOwner> found;
    for (const Row& r : rows) {
        if (!match(r)) {
            continue;
        }
        auto o = r.state == RowState::Gone ? SocketOwner{}
                                           : ownerOfUid(static_cast<std::uint32_t>(r.owner));
        found = found ? socket_table::worse(std::move(*found), std::move(o)) : std::move(o);
    }
    return found.value_or(SocketOwner{});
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

// Runs a diagnostics query, falling back to the tables as DiagHealth describes. fromDiag
// turns a Found answer into the owner.
template <class Query, class FromDiag, class FromTable>
SocketOwner lookup(DiagHealth& health, Query query, FromDiag fromDiag, FromTable fromTable) {
    if (forceTables.load() || health.refused.load()) {
        return fromTable();
    }
    const DiagAnswer a = query();
    switch (a.status) {
        case DiagStatus::Found:
            health.answered.store(true);
            return fromDiag(a);
        case DiagStatus::NotFound:
            if (health.answered.load()) {
                return {};
            }
            switch (probe(health.protocol)) {
                case DiagStatus::Found:
                    health.answered.store(true);
                    return {};
                case DiagStatus::Failed:
                    break;  // this lookup only
                case DiagStatus::NotFound:
                case DiagStatus::Refused:
                    health.refused.store(true);
                    break;
            }
            break;
        case DiagStatus::Refused:
            health.refused.store(true);
            break;
        case DiagStatus::Failed:
            break;
    }
    return fromTable();
}

// Both ends of a pair in one family, IPv4-mapped addresses as IPv4; false when the two
// cannot be one connection.
bool sameFamily(ip::address& a, ip::address& b) {
    a = unmapped(a);
    b = unmapped(b);
    return a.is_v4() == b.is_v4();
}

}  // namespace

bool socketOwnersKnown() { return true; }

SocketOwner tcpListenerOwner(const ip::tcp::endpoint& local) {
    const auto at = unmapped(local.address());
    const ip::address none =
        at.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any());
    return lookup(
        tcpDiag,
        // With no peer, the kernel's lookup finds the listener that a connection to local
        // would reach, whatever address it is bound to and whether it is IPv6-only.
        [&] { return diagQuery(IPPROTO_TCP, at, local.port(), none, 0); },
        [](const DiagAnswer& a) {
            return a.state == TCP_LISTEN ? ownerOfUid(a.uid) : SocketOwner{};
        },
        [&] {
            return fromTable("tcp", true, [&](const Row& r) {
                return socket_table::listenerMatches(r, {at, local.port()});
            });
        });
}

SocketOwner tcpSocketOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    auto la = local.address();
    auto ra = remote.address();
    if (!sameFamily(la, ra)) {
        return {};
    }
    const ip::tcp::endpoint l{la, local.port()};
    const ip::tcp::endpoint r{ra, remote.port()};
    return lookup(
        tcpDiag,
        // For TCP the id names the socket's own end as the source.
        [&] { return diagQuery(IPPROTO_TCP, la, l.port(), ra, r.port()); },
        [&](const DiagAnswer& a) -> SocketOwner {
            // Without an exact match the kernel falls back to a listener on the local end.
            if (a.state == TCP_LISTEN || a.local != la || a.localPort != l.port() ||
                a.remote != ra || a.remotePort != r.port()) {
                return {};
            }
            if (a.state == TCP_TIME_WAIT) {
                return {};
            }
            if (a.state == TCP_SYN_RECV) {
                // Mostly a request socket (the handshake is not complete on this side, or
                // the listener defers accepting until data arrives), which the kernel
                // reports as held by uid 0. Its listener's account will own it.
                return tcpListenerOwner(l);
            }
            return ownerOfUid(a.uid);
        },
        [&] {
            return fromTable("tcp", true, [&](const Row& row) {
                return socket_table::connectionMatches(row, l, r);
            });
        });
}

SocketOwner udpSenderOwner(const ip::udp::endpoint& sender, const ip::udp::endpoint& receiver) {
    auto from = sender.address();
    const auto to = socket_table::effectiveReceiver(sender, receiver);
    auto toAddr = to.address();
    if (!sameFamily(from, toAddr)) {
        return {};
    }
    return lookup(
        udpDiag,
        // For UDP the kernel looks the id up as an arriving datagram: from the source to the
        // socket at the destination, so the sender's address goes in as the destination.
        [&] { return diagQuery(IPPROTO_UDP, toAddr, to.port(), from, sender.port()); },
        [&](const DiagAnswer& a) -> SocketOwner {
            if (a.localPort != sender.port()) {
                return {};
            }
            return ownerOfUid(a.uid);
        },
        [&] {
            return fromTable("udp", false, [&](const Row& row) {
                return socket_table::udpSenderMatches(row, {from, sender.port()}, to);
            });
        });
}

void readSocketTablesForTest(bool on) { forceTables.store(on); }

}  // namespace vkch::util
