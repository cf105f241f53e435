#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vkch::net {

/// How a chunked body is going, as far as ChunkedBounds has followed it.
enum class ChunkedStatus : std::uint8_t {
    more,     ///< the body goes on
    done,     ///< the body has ended; what follows belongs to another message
    tooLong,  ///< a size line or the trailer section outgrew its bound
    bad,      ///< a size line that no chunked body has (no hex digits, or a size past 64 bits)
};

/// Follows a chunked body (RFC 9112, section 7.1) as its bytes pass, for the parts that a
/// parser holds whole before it can go on: each chunk's size line, extensions included, and
/// the trailer section. Nothing else bounds them, so a peer could make a parser hold any
/// amount. Chunk data is skipped over, never looked at. No I/O: the body's bytes go in, in
/// order and in pieces of any size, from its first byte after the head.
class ChunkedBounds {
public:
    /// lineLimit bounds a size line with its CR LF; trailerLimit the trailer section with the
    /// empty line that ends it.
    ChunkedBounds(std::size_t lineBound, std::size_t trailerBound)
        : lineLimit(lineBound), trailerLimit(trailerBound) {}

    /// Follows the next bytes of the body. Once the answer is other than more, it stays, and
    /// later bytes are not looked at.
    ChunkedStatus feed(std::string_view bytes);

private:
    enum class Part : std::uint8_t { sizeLine, data, dataEnd, trailer };

    ChunkedStatus lineByte(char ch);
    ChunkedStatus trailerByte(char ch);

    std::size_t lineLimit;
    std::size_t trailerLimit;
    ChunkedStatus status = ChunkedStatus::more;
    Part part = Part::sizeLine;
    // Bytes of the current size line, or of the trailer section so far.
    std::size_t taken = 0;
    // Bytes of the current trailer line.
    std::size_t trailerLine = 0;
    // The chunk's size while its line is read; then the data still to come.
    std::uint64_t size = 0;
    bool inDigits = true;
    bool anyDigit = false;
    bool afterCR = false;
};

}  // namespace vkch::net
