// Where Boost's assertions report in the tree that builds the fuzz targets (with
// BOOST_ENABLE_ASSERT_DEBUG_HANDLER; release builds compile assertions out). Linked into
// every target of that tree through vk_deps.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
namespace {

// Beast 1.81's chunked-body parser asserts that five bytes are left when it comes back to
// a chunk header it had to wait for, but after a final chunk with no line end expected
// ahead of it, three are enough: the code after the assertion waits for more rightly, as in
// release builds (Beast corrected the assertion after 1.81). A body sent a few bytes at a
// time meets it, so only this one is let through.
bool knownFalse(std::string_view expr, std::string_view file) {
    return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (knownFalse(expr, file)) {
        return;
    }
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr,
                 msg);
    std::abort();
}

}  // namespace boost
