/*
 * Checks the SOCKS5 encoders against literal bytes and the parsers against one shared table of
 * inputs. Lambdas in parserCases bring the differently typed parsers to one signature that returns
 * an Outcome, so that a single loop can compare them all. Two tests walk that table: one also
 * feeds the prefixes of complete messages, the other cuts bad input at the byte that condemns it.
 * The last test joins both halves by parsing what the encoders wrote.
 */
#include "net/socks_wire.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace vkch::net::socks {
namespace {

using testing::bytes;
using util::ParseStatus;

TEST(SocksWire, Encode) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    // Lengths and ports are spelled out as they go on the wire: example.com has 11 characters, and
    // port 443 is 0x01BB, sent high byte first as 1, 0xBB. The two cut fields start one and 45
    // characters over the limit, and both must end up with the length byte 0xFF.
    const Case cases[] = {
        {"greeting without login", encodeGreeting({methodNone}), bytes({5, 1, 0})},
        {"greeting login first", encodeGreeting({methodLogin, methodNone}), bytes({5, 2, 2, 0})},
        {"greeting offering nothing", encodeGreeting({}), bytes({5, 0})},
        {"login", encodeLogin("u", "p"), bytes({1, 1}) + "u" + bytes({1}) + "p"},
        {"login with empty password", encodeLogin("user", ""), bytes({1, 4}) + "user" + bytes({0})},
        {"login fields cut to 255", encodeLogin(std::string(300, 'u'), std::string(256, 'p')),
         bytes({1, 0xFF}) + std::string(255, 'u') + bytes({0xFF}) + std::string(255, 'p')},
        {"connect by name", encodeRequest(cmdConnect, "example.com", 443),
         bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB})},
        {"udp associate for 0.0.0.0:0", encodeRequest(cmdUdpAssociate, "0.0.0.0", 0),
         bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"method choice", encodeMethodChoice(methodRefused), bytes({5, 0xFF})},
        {"login accepted", encodeLoginStatus(true), bytes({1, 0})},
        {"login refused", encodeLoginStatus(false), bytes({1, 1})},
        {"reply without a bound address", encodeReply(repCommandNotSupported, "0.0.0.0", 0),
         bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"udp reply on loopback", encodeReply(repSucceeded, "127.0.0.1", 0x1234),
         bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// One parser run on an input: what came back, in a form the table can compare.
struct Outcome {
    ParseStatus status = ParseStatus::needMore;
    std::size_t used = 0;
    Fault fault = Fault::none;
    std::string value;  // the parsed value, spelled out
};

// Callers name T explicitly, because it cannot be deduced from a lambda passed as a std::function;
// with T given, the lambda simply converts.
template <class T>
Outcome outcome(const Parsed<T>& p, std::function<std::string(const T&)> show) {
    // The value is shown only for a finished parse, so need-more and bad cases in the table expect
    // an empty string here.
    return {p.status, p.used, p.fault, p.status == ParseStatus::done ? show(p.value) : ""};
}

// Gives the decimal number, so method 2 reads "2" in the table and not as a control character.
std::string showByte(const std::uint8_t& b) { return std::to_string(b); }
// Code, host and port are parted by single spaces, so an empty host shows as two spaces in a row,
// as in "0  80".
std::string showMessage(const Message& m) {
    return std::to_string(m.code) + " " + m.addr.Host + " " + std::to_string(m.addr.Port);
}

using Parser = std::function<Outcome(std::string_view)>;

struct ParserCase {
    const char* name;
    Parser parse;
    // A std::string and not a C string, since the inputs contain zero bytes.
    std::string in;
    Outcome want;
};

// Wraps each parser and builds the table. want.used is the length of the message, which may be
// less than that of the input, or more when the input is cut short.
std::vector<ParserCase> parserCases() {
    Parser greeting = [](std::string_view b) {
        return outcome<std::string>(parseGreeting(b), [](const std::string& m) { return m; });
    };
    Parser login = [](std::string_view b) {
        return outcome<Login>(parseLogin(b), [](const Login& l) { return l.user + "/" + l.pass; });
    };
    Parser choice = [](std::string_view b) {
        return outcome<std::uint8_t>(parseMethodChoice(b), showByte);
    };
    // The parsers that take a Versions are made by a function of it, so one table can hold both
    // settings. v is captured by value because the returned parser outlives this call.
    auto status = [](Versions v) -> Parser {
        return [v](std::string_view b) {
            return outcome<std::uint8_t>(parseLoginStatus(b, v), showByte);
        };
    };
    auto head = [](Versions v) -> Parser {
        return [v](std::string_view b) {
            return outcome<Head>(parseHead(b, v), [](const Head& h) {
                return std::to_string(h.version) + " " + std::to_string(h.code);
            });
        };
    };
    auto message = [](Versions v) -> Parser {
        return
            [v](std::string_view b) { return outcome<Message>(parseMessage(b, v), showMessage); };
    };
    using enum ParseStatus;
    using V = Versions;
    // For complete messages used is the sum of the parts: the request by name takes 3 for the
    // head, 1 for the type, 1 for the name's length, 11 for the name and 2 for the port, 18 in
    // all, and leaves "ahead" unread. The IPv6 reply takes 3 + 1 + 16 + 2 = 22. Address type 2 is
    // refused after 3 + 1 = 4 bytes.
    return {
        {"greeting", greeting, bytes({5, 2, 0, 2}), {done, 4, Fault::none, bytes({0, 2})}},
        {"greeting with no methods", greeting, bytes({5, 0}), {done, 2, Fault::none, ""}},
        {"greeting version is not judged",
         greeting,
         bytes({4, 1, 0}),
         {done, 3, Fault::none, bytes({0})}},
        {"greeting leaves what follows",
         greeting,
         bytes({5, 1, 2, 1, 1}),
         {done, 3, Fault::none, bytes({2})}},
        {"greeting cut short", greeting, bytes({5, 3, 0}), {needMore, 5, Fault::none, ""}},
        {"login",
         login,
         bytes({1, 2}) + "vk" + bytes({3}) + "key",
         {done, 8, Fault::none, "vk/key"}},
        {"login empty fields", login, bytes({1, 0, 0}), {done, 3, Fault::none, "/"}},
        {"login version is not judged",
         login,
         bytes({9, 1}) + "u" + bytes({1}) + "p",
         {done, 5, Fault::none, "u/p"}},
        {"login cut inside the password",
         login,
         bytes({1, 1}) + "u" + bytes({4}) + "pa",
         {needMore, 8, Fault::none, ""}},
        {"method choice", choice, bytes({5, 2}), {done, 2, Fault::none, "2"}},
        {"method choice version 4", choice, bytes({4, 0}), {bad, 1, Fault::version, ""}},
        {"login status accepted", status(V::checked), bytes({1, 0}), {done, 2, Fault::none, "0"}},
        {"login status refused", status(V::ignored), bytes({1, 1}), {done, 2, Fault::none, "1"}},
        {"login status version checked",
         status(V::checked),
         bytes({5, 0}),
         {bad, 1, Fault::version, ""}},
        {"login status version ignored",
         status(V::ignored),
         bytes({5, 0}),
         {done, 2, Fault::none, "0"}},
        {"reply head", head(V::checked), bytes({5, 5, 0}), {done, 3, Fault::none, "5 5"}},
        {"reply head version checked",
         head(V::checked),
         bytes({0, 0, 0}),
         {bad, 1, Fault::version, ""}},
        {"reply head version ignored",
         head(V::ignored),
         bytes({0, 0, 0}),
         {done, 3, Fault::none, "0 0"}},
        {"request by name",
         message(V::checked),
         bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB}) + "ahead",
         {done, 18, Fault::none, "1 example.com 443"}},
        {"reply with ipv6",
         message(V::checked),
         bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80}),
         {done, 22, Fault::none, "0 ::1 80"}},
        {"message version checked",
         message(V::checked),
         bytes({4, 1, 0, 1}),
         {bad, 1, Fault::version, ""}},
        {"message version ignored",
         message(V::ignored),
         bytes({0, 0, 0, 3, 0, 0, 80}),
         {done, 7, Fault::none, "0  80"}},
        {"message address type 2",
         message(V::checked),
         bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
         {bad, 4, Fault::addressType, ""}},
        {"message cut before the port",
         message(V::checked),
         bytes({5, 1, 0, 1, 1, 2, 3, 4}),
         {needMore, 10, Fault::none, ""}},
    };
}

// Each case whole, then every prefix of a complete message: a prefix must ask for more
// (and say how much it knows is missing), never claim a result or call itself bad.
TEST(SocksWire, ParseWholeAndByteByByte) {
    for (const auto& c : parserCases()) {
        SCOPED_TRACE(c.name);
        auto got = c.parse(c.in);
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.used, c.want.used);
        EXPECT_EQ(got.fault, c.want.fault);
        EXPECT_EQ(got.value, c.want.value);
        // Only a finished case has a complete message whose prefixes must all ask for more; a bad
        // one turns bad at some prefix, which the next test covers.
        if (c.want.status != ParseStatus::done) {
            continue;
        }
        // Starts at 0, so empty input is covered, and stops one byte short of the message. The
        // login "vk"/"key" of 8 bytes asks for 2 at first, for 5 once the user's length is known,
        // and for 8 once the password's length is.
        for (std::size_t n = 0; n < c.want.used; ++n) {
            auto p = c.parse(std::string_view(c.in).substr(0, n));
            ASSERT_EQ(p.status, ParseStatus::needMore) << "prefix " << n;
            // A caller that reads until it has used bytes relies on both bounds: more than n, or
            // it would make no progress, and no more than the message, or it would wait for bytes
            // that the peer need not send.
            EXPECT_GT(p.used, n) << "prefix " << n;
            EXPECT_LE(p.used, c.want.used) << "prefix " << n;
        }
    }
}

// A bad message is known to be bad as soon as the bytes that make it so have arrived.
TEST(SocksWire, BadIsSeenAsSoonAsItsByteArrives) {
    for (const auto& c : parserCases()) {
        if (c.want.status != ParseStatus::bad) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Cuts the input to the bytes the parser said it looked at: 1 for a wrong version, 4 for
        // an unknown address type.
        auto p = c.parse(std::string_view(c.in).substr(0, c.want.used));
        EXPECT_EQ(p.status, ParseStatus::bad);
        EXPECT_EQ(p.fault, c.want.fault);
    }
}

// The second datagram has 9 where the address type belongs and still yields its fragment byte. The
// third does contain that byte but lacks the type, so it yields nothing.
TEST(SocksWire, UdpFragmentByte) {
    EXPECT_EQ(udpFragment(bytes({0, 0, 0, 1})), std::optional<std::uint8_t>(0));
    EXPECT_EQ(udpFragment(bytes({0, 0, 1, 9, 9})), std::optional<std::uint8_t>(1));
    EXPECT_EQ(udpFragment(bytes({0, 0, 0})), std::nullopt);
    EXPECT_EQ(udpFragment(""), std::nullopt);
}

TEST(SocksWire, EncodedMessagesParseBack) {
    // The hosts cover an IPv4 address, an IPv6 address, a name and the empty host, which must come
    // back as empty.
    for (std::string host : {"10.1.2.3", "2001:db8::1", "example.com", ""}) {
        SCOPED_TRACE(host);
        auto p = parseMessage(encodeRequest(cmdConnect, host, 8080), Versions::checked);
        ASSERT_EQ(p.status, ParseStatus::done);
        EXPECT_EQ(p.value.code, cmdConnect);
        EXPECT_EQ(p.value.addr, (SocksAddr{host, 8080}));
    }
    // Login holds its own strings, so the result stays valid after the encoded temporary is gone.
    auto login = parseLogin(encodeLogin("vkconnect", "secret"));
    ASSERT_EQ(login.status, ParseStatus::done);
    EXPECT_EQ(login.value.user, "vkconnect");
    EXPECT_EQ(login.value.pass, "secret");
}

}  // namespace
}  // namespace vkch::net::socks
