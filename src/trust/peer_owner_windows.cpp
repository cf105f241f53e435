// These headers must come in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/ip.hpp"
#include "trust/peer_owner.hpp"
#include "trust/socket_table.hpp"
#include "util/sys.hpp"

// Windows has no per-socket query: the extended TCP and UDP tables name each socket's owning
// process, and that process's token names its user, compared with ours by SID.
namespace vkch::trust {
namespace ip = boost::asio::ip;
using socket_table::Row;
using socket_table::RowState;

namespace {

class Handle {
public:
    explicit Handle(HANDLE v = nullptr) : h(v) {}
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h; }
    HANDLE* put() { return &h; }

private:
    HANDLE h;
};

// The TOKEN_USER of a process's token, or nothing when the process cannot be asked.
std::optional<std::vector<unsigned char>> tokenUser(HANDLE process) {
    Handle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) {
        return std::nullopt;
    }
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> buf(size);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
        return std::nullopt;
    }
    return buf;
}

PSID sidOf(const std::vector<unsigned char>& tokenUserBuf) {
    return reinterpret_cast<const TOKEN_USER*>(tokenUserBuf.data())->User.Sid;
}

std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "an unnamed account";
    }
    std::string out = text;
    LocalFree(text);
    return out;
}

struct Self {
    std::optional<std::vector<unsigned char>> user;
    std::string name;
};

const Self& self() {
    static const Self s = [] {
        Self me;
        me.user = tokenUser(GetCurrentProcess());
        if (me.user) {
            me.name = sidText(sidOf(*me.user));
        }
        return me;
    }();
    return s;
}

SocketOwner ownerOfProcess(std::uint64_t pid) {
    const Self& me = self();
    if (!me.user) {
        return {};
    }
    if (pid == GetCurrentProcessId()) {
        return {Owner::Us, me.name};
    }
    // 0 is the idle process: rows of sockets no process holds (TIME-WAIT) carry it.
    if (pid == 0) {
        return {};
    }
    // Another user's process may refuse to be opened at all; that is no answer either way.
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (process.get() == nullptr) {
        return {};
    }
    auto user = tokenUser(process.get());
    if (!user) {
        return {};
    }
    if (EqualSid(sidOf(*user), sidOf(*me.user))) {
        return {Owner::Us, me.name};
    }
    return {Owner::Other, sidText(sidOf(*user))};
}

// A table from one of the Get*Table calls, grown until it fits; empty when it fails.
template <class Get>
std::vector<unsigned char> table(Get get) {
    DWORD size = 0;
    std::vector<unsigned char> buf;
    // The table can grow between the size query and the read; a few tries cover that.
    for (int tries = 0; tries < 8; ++tries) {
        DWORD r = get(buf.empty() ? nullptr : buf.data(), &size);
        if (r == NO_ERROR) {
            buf.resize(size);
            return buf;
        }
        if (r != ERROR_INSUFFICIENT_BUFFER || size == 0) {
            return {};
        }
        buf.assign(size + 4096, 0);
        size = static_cast<DWORD>(buf.size());
    }
    return {};
}

std::uint16_t port(DWORD networkOrder) {
    return ntohs(static_cast<u_short>(networkOrder & 0xFFFF));
}

ip::address v4(DWORD networkOrder) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &networkOrder, b.size());
    return ip::address_v4(b);
}

ip::address v6(const UCHAR (&bytes)[16]) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes, b.size());
    return ip::address_v6(b);
}

RowState tcpState(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_LISTEN:
            return RowState::Listening;
        case MIB_TCP_STATE_TIME_WAIT:
        case MIB_TCP_STATE_CLOSED:
        case MIB_TCP_STATE_DELETE_TCB:
            return RowState::Gone;
        default:
            return RowState::Open;
    }
}

// The entries of a table whose header is a DWORD count, bounded by what was read.
template <class Entry, class TableT>
std::size_t entries(const std::vector<unsigned char>& buf) {
    if (buf.size() < offsetof(TableT, table)) {
        return 0;
    }
    const auto* t = reinterpret_cast<const TableT*>(buf.data());
    const std::size_t room = (buf.size() - offsetof(TableT, table)) / sizeof(Entry);
    return std::min<std::size_t>(t->dwNumEntries, room);
}

bool tcpRows(std::vector<Row>& rows) {
    auto t4 = table([](void* p, DWORD* size) {
        return GetExtendedTcpTable(p, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    const auto n4 = entries<MIB_TCPROW_OWNER_PID, MIB_TCPTABLE_OWNER_PID>(t4);
    for (std::size_t i = 0; i < n4; ++i) {
        const auto& e = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t4.data())->table[i];
        rows.push_back({v4(e.dwLocalAddr), port(e.dwLocalPort), v4(e.dwRemoteAddr),
                        port(e.dwRemotePort), tcpState(e.dwState), e.dwOwningPid});
    }
    auto t6 = table([](void* p, DWORD* size) {
        return GetExtendedTcpTable(p, size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    const auto n6 = entries<MIB_TCP6ROW_OWNER_PID, MIB_TCP6TABLE_OWNER_PID>(t6);
    for (std::size_t i = 0; i < n6; ++i) {
        const auto& e = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t6.data())->table[i];
        rows.push_back({v6(e.ucLocalAddr), port(e.dwLocalPort), v6(e.ucRemoteAddr),
                        port(e.dwRemotePort), tcpState(e.dwState), e.dwOwningPid});
    }
    return !t4.empty() || !t6.empty();
}

bool udpRows(std::vector<Row>& rows) {
    // These tables have no peer: a row stands for the socket whatever it is connected to.
    auto t4 = table([](void* p, DWORD* size) {
        return GetExtendedUdpTable(p, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    });
    const auto n4 = entries<MIB_UDPROW_OWNER_PID, MIB_UDPTABLE_OWNER_PID>(t4);
    for (std::size_t i = 0; i < n4; ++i) {
        const auto& e = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(t4.data())->table[i];
        rows.push_back({v4(e.dwLocalAddr), port(e.dwLocalPort), ip::address_v4::any(), 0,
                        RowState::Open, e.dwOwningPid});
    }
    auto t6 = table([](void* p, DWORD* size) {
        return GetExtendedUdpTable(p, size, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
    });
    const auto n6 = entries<MIB_UDP6ROW_OWNER_PID, MIB_UDP6TABLE_OWNER_PID>(t6);
    for (std::size_t i = 0; i < n6; ++i) {
        const auto& e = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(t6.data())->table[i];
        rows.push_back({v6(e.ucLocalAddr), port(e.dwLocalPort), ip::address_v6::any(), 0,
                        RowState::Open, e.dwOwningPid});
    }
    return !t4.empty() || !t6.empty();
}

}  // namespace

// Wine's tables name a socket's process only once that process has sent on it itself (until
// then the socket lives in its server process), and never for a listener or an accepted
// socket; so there an unknown owner is the rule, not a sign of trouble.
bool socketOwnersKnown() { return !util::runningUnderWine(); }

namespace socket_table {

std::optional<SocketOwner> quickAnswer(const Query&) { return std::nullopt; }

// Reading the TCP tables under Wine takes seconds and names no owner of a listener or an
// accepted socket: not worth a connection's wait.
bool tablesTell(const Query& q) { return q.proto() == Proto::udp || socketOwnersKnown(); }

bool readRows(Proto p, std::vector<Row>& rows) {
    return p == Proto::tcp ? tcpRows(rows) : udpRows(rows);
}

SocketOwner rowOwner(const Row& r) { return ownerOfProcess(r.owner); }

}  // namespace socket_table

void readSocketTablesForTest(bool) {}

}  // namespace vkch::trust
