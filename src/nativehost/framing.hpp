#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/parse.hpp"

// The browser's native-messaging framing: a 4-byte little-endian length, then that many
// bytes of UTF-8 JSON. The codec does no I/O; the stream functions only move bytes.
namespace vkch::nativehost {

/// Largest incoming message the browser may send us.
constexpr std::uint32_t maxIncoming = 65536;

/// Deepest nesting accepted in an incoming message. Re-encoding a value recurses once per
/// level, so an unbounded depth could exhaust a small thread stack.
constexpr int maxDepth = 128;

enum class FrameError {
    none,
    endOfInput,     ///< no byte at all before the end of input
    unexpectedEnd,  ///< the input ended inside a frame
    messageSize,    ///< length 0 or above maxIncoming
    badJson,        ///< not one valid JSON text (or nested too deeply)
    notObject,      ///< valid JSON, but not an object
    readFailed,     ///< the reader reported an error
    writeFailed,    ///< the writer reported an error
};

/// Short fixed text for an error ("message size", "bad json", ...).
const char* frameErrorText(FrameError e);

using util::ParseStatus;

struct ParseResult {
    ParseStatus status = ParseStatus::needMore;
    /// done: bytes consumed. needMore: total bytes the frame needs to be complete (4 while
    /// the length is not known yet).
    std::size_t size = 0;
    FrameError error = FrameError::none;  ///< bad: why
    nlohmann::json msg;                   ///< done: the message, always an object
};

/// Parses one frame from the front of buf. A bad length is reported as soon as the four
/// length bytes are there, so the caller need not read the body.
ParseResult parseFrame(std::string_view buf);

/// One frame for the value: the compact JSON text behind its length. Never throws; text
/// that is not valid UTF-8 is replaced rather than refused.
std::string encodeFrame(const nlohmann::json& value);

/// Reads up to n bytes into buf; returns the count, 0 at end of input, -1 on error.
using ByteReader = std::function<std::ptrdiff_t(char* buf, std::size_t n)>;
/// Writes all n bytes; false on error.
using ByteWriter = std::function<bool(const char* buf, std::size_t n)>;

/// Reads exactly one frame and nothing beyond it. On success msg holds the object.
FrameError readNativeMsg(const ByteReader& in, nlohmann::json& msg);
/// Writes one frame for the value: the length, then the text, as two writes.
FrameError writeNativeMsg(const ByteWriter& out, const nlohmann::json& value);

/// Reader and writer over a C stream (standard input and output in binary mode).
ByteReader fileReader(std::FILE* f);
ByteWriter fileWriter(std::FILE* f);

}  // namespace vkch::nativehost
