/*
 * Turns SOCKS5 messages into bytes and back. The parsers keep no state: the caller passes the
 * input from the message's first byte again once more has arrived, and a parser reads a length
 * byte only after checking that it is there. Results go through needMore, bad and done, so that
 * used is counted from the start of the input. parseMessage builds on parseHead and hands what
 * follows the head to parseSocksAddr.
 */
#include "net/socks_wire.hpp"

namespace vkch::net::socks {
namespace {

using util::ParseStatus;

std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Leaves status and fault at their defaults, which already mean need-more. total is the length
// wanted from the start of the message, not the number of bytes missing.
template <class T>
Parsed<T> needMore(std::size_t total) {
    Parsed<T> p;
    p.used = total;
    return p;
}

template <class T>
Parsed<T> bad(std::size_t looked, Fault f) {
    Parsed<T> p;
    p.status = ParseStatus::bad;
    p.used = looked;
    p.fault = f;
    return p;
}

template <class T>
Parsed<T> done(std::size_t used, T value) {
    Parsed<T> p;
    p.status = ParseStatus::done;
    p.used = used;
    p.value = std::move(value);
    return p;
}

void appendField(std::string& out, std::string_view field) {
    // The length goes out as one byte, so the cut must come first: 300 characters become the byte
    // 0xFF and 255 characters, and the length still matches what follows it.
    field = field.substr(0, 255);
    out.push_back(static_cast<char>(field.size()));
    out.append(field);
}

}  // namespace

std::string encodeGreeting(std::initializer_list<std::uint8_t> methods) {
    std::string out{static_cast<char>(socksVersion), static_cast<char>(methods.size())};
    for (auto m : methods) {
        out.push_back(static_cast<char>(m));
    }
    return out;
}

std::string encodeLogin(std::string_view user, std::string_view pass) {
    std::string out{static_cast<char>(loginVersion)};
    appendField(out, user);
    appendField(out, pass);
    return out;
}

std::string encodeRequest(std::uint8_t cmd, std::string_view host, std::int64_t port) {
    std::string out{static_cast<char>(socksVersion), static_cast<char>(cmd), '\0'};
    out += encodeSocksAddr(host, port);
    return out;
}

std::string encodeMethodChoice(std::uint8_t method) {
    return {static_cast<char>(socksVersion), static_cast<char>(method)};
}

std::string encodeLoginStatus(bool accepted) {
    return {static_cast<char>(loginVersion), accepted ? '\0' : '\x01'};
}

std::string encodeReply(std::uint8_t rep, std::string_view boundHost, std::int64_t boundPort) {
    // A reply is laid out like a request, with rep in the place of cmd.
    return encodeRequest(rep, boundHost, boundPort);
}

Parsed<std::string> parseGreeting(std::string_view b) {
    if (b.size() < 2) {
        return needMore<std::string>(2);
    }
    // Two fixed bytes and one per method: 5, 2, 0, 2 gives 4. Bytes beyond total stay with the
    // caller.
    std::size_t total = 2 + std::size_t{at(b, 1)};
    if (b.size() < total) {
        return needMore<std::string>(total);
    }
    return done(total, std::string(b.substr(2, total - 2)));
}

Parsed<Login> parseLogin(std::string_view b) {
    if (b.size() < 2) {
        return needMore<Login>(2);
    }
    // userEnd is also the index of the password's length byte, hence the wait for userEnd + 1
    // bytes before it is read. With a two-byte user and a three-byte password, userEnd is 4 and
    // total is 4 + 1 + 3 = 8.
    std::size_t userEnd = 2 + std::size_t{at(b, 1)};
    if (b.size() < userEnd + 1) {
        return needMore<Login>(userEnd + 1);
    }
    std::size_t total = userEnd + 1 + std::size_t{at(b, userEnd)};
    if (b.size() < total) {
        return needMore<Login>(total);
    }
    return done(total, Login{std::string(b.substr(2, userEnd - 2)),
                             std::string(b.substr(userEnd + 1, total - userEnd - 1))});
}

Parsed<std::uint8_t> parseMethodChoice(std::string_view b) {
    if (b.empty()) {
        return needMore<std::uint8_t>(2);
    }
    // Judged on the first byte alone, before the length check, so that a wrong version is reported
    // without waiting for a second byte.
    if (at(b, 0) != socksVersion) {
        return bad<std::uint8_t>(1, Fault::version);
    }
    if (b.size() < 2) {
        return needMore<std::uint8_t>(2);
    }
    return done<std::uint8_t>(2, at(b, 1));
}

Parsed<std::uint8_t> parseLoginStatus(std::string_view b, Versions versions) {
    if (b.empty()) {
        return needMore<std::uint8_t>(2);
    }
    if (versions == Versions::checked && at(b, 0) != loginVersion) {
        return bad<std::uint8_t>(1, Fault::version);
    }
    if (b.size() < 2) {
        return needMore<std::uint8_t>(2);
    }
    return done<std::uint8_t>(2, at(b, 1));
}

Parsed<Head> parseHead(std::string_view b, Versions versions) {
    if (!b.empty() && versions == Versions::checked && at(b, 0) != socksVersion) {
        return bad<Head>(1, Fault::version);
    }
    if (b.size() < 3) {
        return needMore<Head>(3);
    }
    return done(3, Head{at(b, 0), at(b, 1)});
}

Parsed<Message> parseMessage(std::string_view b, Versions versions) {
    auto head = parseHead(b, versions);
    if (head.status != ParseStatus::done) {
        return head.status == ParseStatus::bad ? bad<Message>(head.used, head.fault)
                                               : needMore<Message>(head.used);
    }
    // A finished head guarantees 3 bytes, so substr cannot throw; with exactly 3 the address
    // parser gets an empty view. Its used counts from the address, so the head's 3 are added back
    // below.
    auto addr = parseSocksAddr(b.substr(3));
    switch (addr.status) {
        case ParseStatus::needMore:
            return needMore<Message>(3 + addr.used);
        case ParseStatus::bad:
            return bad<Message>(3 + addr.used, Fault::addressType);
        case ParseStatus::done:
            break;
    }
    return done(3 + addr.used, Message{head.value.code, std::move(addr.addr)});
}

std::optional<std::uint8_t> udpFragment(std::string_view datagram) {
    // RSV RSV FRAG ATYP: a datagram without even an address type carries nothing to relay.
    if (datagram.size() < 4) {
        return std::nullopt;
    }
    return at(datagram, 2);
}

}  // namespace vkch::net::socks
