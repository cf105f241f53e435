/*
 * Turns a byte stream into JSON objects and JSON values back into framed bytes. parseFrame and
 * encodeFrame work on memory alone and keep no state between calls; readNativeMsg and
 * writeNativeMsg run them over caller-supplied byte functions, which fileReader and fileWriter
 * build from C streams. A read calls parseFrame twice, first on the length to learn the frame's
 * size, then on the whole frame.
 */
#include "nativehost/framing.hpp"

#include <array>

namespace vkch::nativehost {
using nlohmann::json;

namespace {

// Needs at least four bytes in b. Each goes through unsigned char because a plain char may be
// signed, and a byte such as 0xff would then spread ones over the higher bits. Bytes 02 01 00 00
// give 258.
std::uint32_t decodeLength(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

std::array<char, 4> encodeLength(std::size_t n) {
    auto v = static_cast<std::uint32_t>(n);
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

/// Parses the JSON text, refusing nesting deeper than maxDepth.
FrameError decodeMessage(std::string_view text, json& out) {
    bool tooDeep = false;
    json::parser_callback_t guard = [&tooDeep](int depth, json::parse_event_t, json&) {
        if (depth > maxDepth) {
            tooDeep = true;
        }
        // nlohmann drops a refused value and parses on instead of failing, so the flag is kept to
        // tell the result was cut.
        return !tooDeep;
    };
    // The last argument turns exceptions off: a syntax error comes back as a discarded value.
    auto j = json::parse(text, guard, false);
    if (tooDeep || j.is_discarded()) {
        return FrameError::badJson;
    }
    if (!j.is_object()) {
        return FrameError::notObject;
    }
    out = std::move(j);
    return FrameError::none;
}

/// Fills buf whole from the reader: none, endOfInput (nothing came), unexpectedEnd or
/// readFailed.
FrameError readExact(const ByteReader& in, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = in(buf + got, n - got);
        if (r < 0) {
            return FrameError::readFailed;
        }
        if (r == 0) {
            // Only an end before the first byte is a clean one; after three of four bytes it is
            // unexpectedEnd.
            return got == 0 ? FrameError::endOfInput : FrameError::unexpectedEnd;
        }
        got += static_cast<std::size_t>(r);
    }
    return FrameError::none;
}

}  // namespace

const char* frameErrorText(FrameError e) {
    switch (e) {
        case FrameError::none:
            return "ok";
        case FrameError::endOfInput:
            return "end of input";
        case FrameError::unexpectedEnd:
            return "unexpected end of input";
        case FrameError::messageSize:
            return "message size";
        case FrameError::badJson:
            return "bad json";
        case FrameError::notObject:
            return "message is not an object";
        case FrameError::readFailed:
            return "read failed";
        case FrameError::writeFailed:
            return "write failed";
    }
    return "unknown";
}

ParseResult parseFrame(std::string_view buf) {
    ParseResult r;
    if (buf.size() < 4) {
        r.size = 4;
        return r;
    }
    auto len = decodeLength(buf);
    // Checked before any size is computed, so a frame never asks for more than 4 + 65536 bytes.
    if (len == 0 || len > maxIncoming) {
        r.status = ParseStatus::bad;
        r.error = FrameError::messageSize;
        return r;
    }
    std::size_t total = 4 + std::size_t{len};
    if (buf.size() < total) {
        r.size = total;
        return r;
    }
    // Only the announced bytes are parsed; what follows them in buf is ignored. When this fails,
    // size stays 0.
    r.error = decodeMessage(buf.substr(4, len), r.msg);
    if (r.error != FrameError::none) {
        r.status = ParseStatus::bad;
        return r;
    }
    r.status = ParseStatus::done;
    r.size = total;
    return r;
}

std::string encodeFrame(const json& value) {
    auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    auto len = encodeLength(text.size());
    std::string frame(len.data(), len.size());
    frame += text;
    return frame;
}

FrameError readNativeMsg(const ByteReader& in, json& msg) {
    // Only as many bytes as the frame announces are taken from the reader: a second
    // message behind this one stays unread.
    std::string buf(4, '\0');
    if (auto e = readExact(in, buf.data(), 4); e != FrameError::none) {
        return e;
    }
    auto head = parseFrame(buf);
    if (head.status == ParseStatus::bad) {
        return head.error;
    }
    // An accepted length is at least 1, so four bytes alone end in needMore here, with size the
    // whole frame: 6 for {}. Resizing keeps the length bytes for the second parse.
    buf.resize(head.size);
    if (auto e = readExact(in, buf.data() + 4, head.size - 4); e != FrameError::none) {
        // Nothing read here still means a cut frame, since its length has already arrived.
        return e == FrameError::endOfInput ? FrameError::unexpectedEnd : e;
    }
    auto r = parseFrame(buf);
    if (r.status != ParseStatus::done) {
        return r.error;
    }
    msg = std::move(r.msg);
    return FrameError::none;
}

FrameError writeNativeMsg(const ByteWriter& out, const json& value) {
    auto frame = encodeFrame(value);
    if (!out(frame.data(), 4) || !out(frame.data() + 4, frame.size() - 4)) {
        return FrameError::writeFailed;
    }
    return FrameError::none;
}

ByteReader fileReader(std::FILE* f) {
    return [f](char* buf, std::size_t n) -> std::ptrdiff_t {
        auto got = std::fread(buf, 1, n, f);
        // fread returns 0 both at the end and on error; ferror tells them apart.
        if (got == 0 && std::ferror(f)) {
            return -1;
        }
        return static_cast<std::ptrdiff_t>(got);
    };
}

ByteWriter fileWriter(std::FILE* f) {
    return [f](const char* buf, std::size_t n) {
        // Flushed on each write, so a frame does not wait in the stream's buffer.
        return std::fwrite(buf, 1, n, f) == n && std::fflush(f) == 0;
    };
}

}  // namespace vkch::nativehost
