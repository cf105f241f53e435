/*
 * Runs a table of chunked bodies, some complete and others cut short, too long or malformed,
 * through ChunkedBounds and compares the status it ends with. Feeding in one piece and in single
 * bytes must agree, which shows that counts and the half-seen CR LF carry over between calls.
 */
#include "net/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vkch::net {
namespace {

// Each body is followed whole and byte by byte, with size lines of at most 24 bytes and a
// trailer section of at most 32.
TEST(ChunkedBounds, FollowsTheBodyAndBoundsWhatAParserHoldsWhole) {
    using S = ChunkedStatus;
    // Ten bytes, to match the size line "a" in its case; with another length the data would end in
    // the wrong place.
    const std::string tenLooksLikeAnEnd = "0\r\n\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        ChunkedStatus want;
    };
    // The bounds include the line ends. "1;" with 20 bytes and CR LF makes 24 and fits, one more
    // makes 25. "X: " with 25 bytes, its CR LF and the empty line makes 32. The short trailers
    // come to 22 + 6 + 6 + 2 = 36, too long together. Sixteen hex digits fill 64 bits, so a 17th
    // after a leading 1 is bad.
    const Case cases[] = {
        {"one chunk", "3\r\nabc\r\n0\r\n\r\n", S::done},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", S::done},
        {"extensions", "3;a=b;c\r\nabc\r\n0;last\r\n\r\n", S::done},
        {"trailers", "1\r\nx\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", S::done},
        {"data that looks like an end", "a\r\n" + tenLooksLikeAnEnd + "\r\n0\r\n\r\n", S::done},
        {"the next message after it", "0\r\n\r\nGET / HTTP/1.1\r\n" + std::string(100, 'h'),
         S::done},
        {"many lines, each within the bound",
         [] {
             std::string b;
             // Fifty size lines of 14 bytes are far more than 24 together, so the count must start
             // anew with each line.
             for (int i = 0; i < 50; ++i) {
                 b += "1;" + std::string(10, 'e') + "\r\nx\r\n";
             }
             return b + "0\r\n\r\n";
         }(),
         S::done},
        {"cut short in data", "10\r\nabc", S::more},
        {"cut short in a size line", "3\r\nabc\r\n1;x=", S::more},
        {"cut short in the trailers", "0\r\nA: 1\r\n", S::more},
        {"largest size", "ffffffffffffffff\r\nabc", S::more},
        {"size line at its bound", "1;" + std::string(20, 'x') + "\r\nx\r\n0\r\n\r\n", S::done},
        {"size line past its bound", "1;" + std::string(21, 'x') + "\r\nx\r\n0\r\n\r\n",
         S::tooLong},
        {"extension that never ends", "1;x=" + std::string(1000, 'v'), S::tooLong},
        {"zeros that never end", std::string(1000, '0'), S::tooLong},
        {"last size line past its bound", "0;" + std::string(21, 'x') + "\r\n\r\n", S::tooLong},
        {"trailers at their bound", "0\r\nX: " + std::string(25, 't') + "\r\n\r\n", S::done},
        {"trailers past their bound", "0\r\nX: " + std::string(26, 't') + "\r\n\r\n", S::tooLong},
        {"trailers that never end", "0\r\n" + std::string(1000, 't'), S::tooLong},
        {"many short trailers", "0\r\n" + std::string(20, 'A') + "\r\nB: 1\r\nC: 2\r\n\r\n",
         S::tooLong},
        {"no size", ";x\r\n", S::bad},
        {"empty size line", "\r\n", S::bad},
        {"size past 64 bits", "10000000000000000\r\n", S::bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedBounds whole(24, 32);
        EXPECT_EQ(whole.feed(c.body), c.want);
        ChunkedBounds bytes(24, 32);
        ChunkedStatus last = ChunkedStatus::more;
        for (char ch : c.body) {
            last = bytes.feed(std::string_view(&ch, 1));
        }
        EXPECT_EQ(last, c.want);
        // A body cut short is left out, since its tracker would go on reading.
        if (c.want != S::more) {
            // The answer stays, whatever follows.
            std::string after(100, 'z');
            // Read as a size line, "zz" has no hex digit and would give bad, so a tracker that
            // went on after done would show it.
            after.insert(0, "zz\r\n");  // built in place: GCC 12 at -O3 misreads "..." + string
            EXPECT_EQ(whole.feed(after), c.want);
        }
    }
}

}  // namespace
}  // namespace vkch::net
