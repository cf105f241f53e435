#include "net/chunked.hpp"

#include <algorithm>

namespace vkch::net {
namespace {

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

}  // namespace

ChunkedStatus ChunkedBounds::feed(std::string_view bytes) {
    std::size_t i = 0;
    while (status == ChunkedStatus::more && i < bytes.size()) {
        switch (part) {
            case Part::data: {
                // Data is only counted past: one step however much of it has come.
                auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size, static_cast<std::uint64_t>(bytes.size() - i)));
                i += n;
                size -= n;
                if (size == 0) {
                    part = Part::dataEnd;
                    taken = 0;
                }
                break;
            }
            case Part::dataEnd:
                // The CR LF after the data; whether it is one is the parser's to judge.
                ++i;
                if (++taken == 2) {
                    part = Part::sizeLine;
                    taken = 0;
                }
                break;
            case Part::sizeLine:
                status = lineByte(bytes[i++]);
                break;
            case Part::trailer:
                status = trailerByte(bytes[i++]);
                break;
        }
    }
    return status;
}

// A size line ends at its first CR LF (a CR alone makes the parser give up anyway); the size
// is the hex digits it begins with, as the parser reads them.
ChunkedStatus ChunkedBounds::lineByte(char ch) {
    if (++taken > lineLimit) {
        return ChunkedStatus::tooLong;
    }
    const int digit = inDigits ? hexValue(ch) : -1;
    if (digit >= 0) {
        if (size > (UINT64_MAX >> 4)) {
            return ChunkedStatus::bad;
        }
        size = size << 4 | static_cast<std::uint64_t>(digit);
        anyDigit = true;
    } else {
        inDigits = false;
    }
    const bool ends = ch == '\n' && afterCR;
    afterCR = ch == '\r';
    if (!ends) {
        return ChunkedStatus::more;
    }
    if (!anyDigit) {
        return ChunkedStatus::bad;
    }
    part = size == 0 ? Part::trailer : Part::data;
    taken = 0;
    trailerLine = 0;
    inDigits = true;
    anyDigit = false;
    afterCR = false;
    return ChunkedStatus::more;
}

// Trailer lines end at CR LF, and the section at the first line that is nothing else.
ChunkedStatus ChunkedBounds::trailerByte(char ch) {
    if (++taken > trailerLimit) {
        return ChunkedStatus::tooLong;
    }
    ++trailerLine;
    const bool ends = ch == '\n' && afterCR;
    afterCR = ch == '\r';
    if (!ends) {
        return ChunkedStatus::more;
    }
    if (trailerLine == 2) {
        return ChunkedStatus::done;
    }
    trailerLine = 0;
    return ChunkedStatus::more;
}

}  // namespace vkch::net
