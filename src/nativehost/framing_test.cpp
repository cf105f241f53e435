/*
 * Checks the framing codec and its stream functions against frames built by hand. le32 and frame
 * make the input without using the encoder under test, and ScriptedInput plays it back in pieces
 * of a chosen size, recording how much was taken. The read tests look at both the result and that
 * position; the write tests capture the bytes handed to a ByteWriter or inspect encodeFrame's
 * string directly. The last test joins both directions.
 */
#include "nativehost/framing.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vkch::nativehost {
namespace {
using nlohmann::json;

std::string le32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return s;
}

// Applies no size limit and does not look at the body, so refused frames can be built too.
std::string frame(const std::string& body) {
    return le32(static_cast<std::uint32_t>(body.size())) + body;
}

/// A reader over a fixed byte string that hands out at most `chunk` bytes per call and
/// remembers how far it was read.
struct ScriptedInput {
    std::string data;
    std::size_t chunk = 1 << 20;
    std::size_t pos = 0;
    bool failAtEnd = false;

    // The returned function points back at this object, which must outlive it and stay in place.
    ByteReader reader() {
        return [this](char* buf, std::size_t n) -> std::ptrdiff_t {
            if (pos == data.size()) {
                // Once the data is used up, each further call gives the same answer: end of input,
                // or an error if failAtEnd is set.
                return failAtEnd ? -1 : 0;
            }
            auto k = std::min({n, chunk, data.size() - pos});
            std::memcpy(buf, data.data() + pos, k);
            pos += k;
            return static_cast<std::ptrdiff_t>(k);
        };
    }
};

// A 65536-byte object: {"a":"xxx..."}.
std::string objectOfSize(std::size_t n) {
    std::string body = "{\"a\":\"";
    // The opening takes 6 bytes and the closing 2, so n = 65536 leaves 65528 for the filler. n
    // must be at least 8, or the unsigned subtraction wraps.
    body += std::string(n - body.size() - 2, 'x');
    body += "\"}";
    return body;
}

// consumedAtMost is an upper bound, and 1000 is just a loose one for short inputs. For accepted
// frames the test also checks the exact position.
struct ReadCase {
    const char* name;
    std::string input;
    FrameError want;
    std::size_t consumedAtMost;  // bytes the reader may have taken
};

TEST(ReadNativeMsg, ResultsWholeAndOneByteAtATime) {
    const std::string second = frame("{\"b\":2}");
    // The bounds show where reading stops: a bad length is refused after 4 bytes with the body
    // untouched, while bad JSON is found only after its whole frame was taken. 65536 and 65537 sit
    // on either side of the limit.
    ReadCase cases[] = {
        {"empty object", frame("{}"), FrameError::none, 6},
        {"object with values", frame(R"({"cmd":"set","upstream":{"port":1080},"x":[1,null,true]})"),
         FrameError::none, 1000},
        {"largest allowed length", frame(objectOfSize(65536)), FrameError::none, 4 + 65536},
        {"length over the limit reads no further", le32(65537) + objectOfSize(65537),
         FrameError::messageSize, 4},
        {"length zero", le32(0) + "{}", FrameError::messageSize, 4},
        {"length 0xffffffff", le32(0xffffffffu) + "{}", FrameError::messageSize, 4},
        {"no input", "", FrameError::endOfInput, 0},
        {"three length bytes", std::string("\x02\x00\x00", 3), FrameError::unexpectedEnd, 3},
        {"body cut short", le32(10) + "{\"a\":", FrameError::unexpectedEnd, 9},
        {"length only", le32(2), FrameError::unexpectedEnd, 4},
        {"array", frame("[1,2]"), FrameError::notObject, 9},
        {"string", frame("\"x\""), FrameError::notObject, 7},
        {"number", frame("42"), FrameError::notObject, 6},
        {"null", frame("null"), FrameError::notObject, 8},
        {"invalid json", frame("{\"a\":}"), FrameError::badJson, 10},
        {"two json texts", frame("{}{}"), FrameError::badJson, 8},
        {"invalid utf-8 in a string", frame("{\"a\":\"\xff\"}"), FrameError::badJson, 13},
        {"nested too deeply",
         frame("{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"),
         FrameError::badJson, 1000},
        {"second frame stays unread", frame("{}") + second, FrameError::none, 6},
    };
    for (const auto& c : cases) {
        // The large chunk exceeds every input here, so each request is met in one call; a chunk of
        // 1 makes the reader's loop collect both length and body from short reads.
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? " (byte by byte)" : " (whole)"));
            ScriptedInput in{c.input, chunk};
            json msg;
            EXPECT_EQ(readNativeMsg(in.reader(), msg), c.want);
            EXPECT_LE(in.pos, c.consumedAtMost);
            if (c.want == FrameError::none) {
                EXPECT_TRUE(msg.is_object());
                // Three length bytes are enough, because an accepted length is at most 65536, or
                // 0x010000.
                auto len = static_cast<unsigned char>(c.input[0]) |
                           static_cast<unsigned char>(c.input[1]) << 8 |
                           static_cast<unsigned char>(c.input[2]) << 16;
                EXPECT_EQ(in.pos, 4u + static_cast<std::size_t>(len));
            }
        }
    }
}

TEST(ReadNativeMsg, DecodesTheMessageAsAnObject) {
    ScriptedInput in{frame(R"({"cmd":"autostart","enabled":true,"n":1.5,"o":{"k":[null]}})")};
    json msg;
    ASSERT_EQ(readNativeMsg(in.reader(), msg), FrameError::none);
    EXPECT_EQ(msg, json::parse(R"({"cmd":"autostart","enabled":true,"n":1.5,"o":{"k":[null]}})"));
}

TEST(ReadNativeMsg, NestingUpToTheLimitIsAccepted) {
    // maxDepth counts the outer object as one level.
    std::string body =
        "{\"a\":" + std::string(maxDepth - 1, '[') + std::string(maxDepth - 1, ']') + "}";
    // With 128 as the limit, this is one object around 127 arrays, 128 levels in all.
    ScriptedInput in{frame(body)};
    json msg;
    EXPECT_EQ(readNativeMsg(in.reader(), msg), FrameError::none);
}

TEST(ReadNativeMsg, ReaderErrorIsReported) {
    // Ten bytes are announced and two delivered before the reader fails. The error must come
    // through as readFailed, not as the unexpectedEnd a plain end would give.
    ScriptedInput in{le32(10) + "{}", 1 << 20, 0, true};
    json msg;
    EXPECT_EQ(readNativeMsg(in.reader(), msg), FrameError::readFailed);
}

TEST(ParseFrame, ReportsWhatIsStillNeeded) {
    const std::string f = frame("{\"ok\":true}");
    // Tries every proper prefix of the 15-byte frame: 0 to 3 bytes ask for 4, and 4 to 14 bytes
    // ask for 15.
    for (std::size_t n = 0; n < f.size(); ++n) {
        SCOPED_TRACE(n);
        auto r = parseFrame(std::string_view(f).substr(0, n));
        EXPECT_EQ(r.status, ParseStatus::needMore);
        EXPECT_EQ(r.size, n < 4 ? 4u : f.size());
    }
    // Bytes behind the frame must not disturb it: size stays 15, which tells the caller where the
    // next frame would start.
    auto r = parseFrame(f + "trailing");
    ASSERT_EQ(r.status, ParseStatus::done);
    EXPECT_EQ(r.size, f.size());
    EXPECT_EQ(r.msg, json({{"ok", true}}));
}

TEST(ParseFrame, BadLengthIsKnownFromTheLengthAlone) {
    for (std::uint32_t n : {0u, 65537u, 1u << 24}) {
        SCOPED_TRACE(n);
        // No body is supplied, so needMore here would mean the length was not judged on its own.
        auto r = parseFrame(le32(n));
        EXPECT_EQ(r.status, ParseStatus::bad);
        EXPECT_EQ(r.error, FrameError::messageSize);
        EXPECT_STREQ(frameErrorText(r.error), "message size");
    }
}

TEST(WriteNativeMsg, LengthThenCompactTextAsTwoWrites) {
    std::vector<std::string> writes;
    ByteWriter w = [&](const char* b, std::size_t n) {
        writes.emplace_back(b, n);
        return true;
    };
    ASSERT_EQ(writeNativeMsg(w, json{{"ok", true}}), FrameError::none);
    ASSERT_EQ(writes.size(), 2u);
    // The explicit count of 4 keeps the zero bytes, at which a plain C string would end. 0x0b is
    // 11, the length of the text below.
    EXPECT_EQ(writes[0], std::string("\x0b\x00\x00\x00", 4));
    EXPECT_EQ(writes[1], "{\"ok\":true}");
}

TEST(WriteNativeMsg, LengthCountsBytesNotCharacters) {
    auto f = encodeFrame(json{{"s", "\xc3\xa9\xe2\x82\xac"}});  // é€: 2 + 3 bytes
    // 8 + 5 = 13 bytes; counting characters would give 10.
    EXPECT_EQ(f.substr(0, 4), le32(13));                        // {"s":""} is 8 bytes
    EXPECT_EQ(f.substr(4), "{\"s\":\"\xc3\xa9\xe2\x82\xac\"}");
}

TEST(WriteNativeMsg, LargeValueHasItsFullLength) {
    // Outgoing frames have no limit of their own: a 70000-byte reply is sent whole.
    json big{{"a", std::string(70000, 'x')}};
    auto f = encodeFrame(big);
    // The 8 bytes around the string bring the text to 70008, which is above maxIncoming: that
    // limit binds parseFrame only.
    EXPECT_EQ(f.size(), 4 + 70008u);
    EXPECT_EQ(f.substr(0, 4), le32(70008));
}

TEST(WriteNativeMsg, InvalidUtf8IsReplacedNotThrown) {
    // 0xff never occurs in valid UTF-8. The json value stores it unchecked, so the matter only
    // comes up when the value is dumped, where nlohmann's default handler would throw.
    json v{{"s", std::string("a\xff")}};
    std::string f;
    EXPECT_NO_THROW(f = encodeFrame(v));
    EXPECT_TRUE(json::accept(f.substr(4)));
}

TEST(WriteNativeMsg, WriterFailureIsReported) {
    int calls = 0;
    // The first write, the length, succeeds and the second, the text, fails, so the failure is met
    // halfway through a frame.
    ByteWriter w = [&](const char*, std::size_t) { return ++calls != 2; };
    EXPECT_EQ(writeNativeMsg(w, json::object()), FrameError::writeFailed);
}

TEST(Framing, RoundTripThroughTheCodec) {
    json v = {{"cmd", "set"}, {"upstream", {{"host", "h\n\x1a"}, {"port", 1080}}}};
    // Pieces of 3 bytes do not line up with the 4-byte length, so it takes two reads. The newline
    // and 0x1a in the host are control characters, which JSON text carries escaped.
    ScriptedInput in{encodeFrame(v), 3};
    json back;
    ASSERT_EQ(readNativeMsg(in.reader(), back), FrameError::none);
    EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace vkch::nativehost
