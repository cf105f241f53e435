/*
 * Byte-wise ASCII helpers that ignore the locale, so UTF-8 sequences pass through whole. The
 * trimmed view borrows the caller's bytes, while the other two functions return strings of their
 * own.
 */
#include "util/text.hpp"

namespace vkch::util {

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // Some non-space byte exists here, so the second search succeeds: " ab " gives 2 - 1 + 1 = 2
    // bytes.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string escapeMarkup(std::string_view s, std::string_view quot, std::string_view apos) {
    std::string out;
    out.reserve(s.size());
    // The input is scanned once, so the & of an inserted reference is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quot;
                break;
            case '\'':
                out += apos;
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace vkch::util
