#include "control/page.hpp"

#include <cctype>
#include <cstdio>

namespace vkch::control {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (lower(s[at + k]) != prefix[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<PageTemplate> PageTemplate::parse(std::string_view text, std::string& err) {
    enum class Raw { None, Script, Style };
    PageTemplate t;
    std::string lit;
    Raw raw = Raw::None;
    bool inTag = false;
    char quote = 0;
    std::string tagName;  // lower case, "/" first for a closing tag

    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "{{") == 0) {
            auto end = text.find("}}", i + 2);
            if (end == std::string_view::npos) {
                err = "unclosed placeholder";
                return std::nullopt;
            }
            auto name = text.substr(i + 2, end - i - 2);
            Field f;
            if (name == "App") {
                f = Field::App;
            } else if (name == "Version") {
                f = Field::Version;
            } else if (name == "Token") {
                f = Field::Token;
            } else {
                err = "unknown placeholder: " + std::string(name);
                return std::nullopt;
            }
            if (inTag || raw == Raw::Style) {
                err = "placeholder in an unsupported place: " + std::string(name);
                return std::nullopt;
            }
            t.parts.emplace_back(std::move(lit));
            lit.clear();
            t.parts.emplace_back(Slot{f, raw == Raw::Script ? Context::Script : Context::Text});
            i = end + 2;
            continue;
        }
        char c = text[i];
        if (inTag) {
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                inTag = false;
                if (tagName == "script") {
                    raw = Raw::Script;
                } else if (tagName == "style") {
                    raw = Raw::Style;
                }
            }
        } else if (raw != Raw::None) {
            // Raw text ends only at its own end tag.
            std::string_view endTag = raw == Raw::Script ? "</script" : "</style";
            if (c == '<' && startsWithNoCase(text, i, endTag)) {
                raw = Raw::None;
                inTag = true;
                tagName = std::string(endTag.substr(1));
            }
        } else if (c == '<') {
            if (text.compare(i, 4, "<!--") == 0) {
                auto end = text.find("-->", i + 4);
                auto stop = end == std::string_view::npos ? text.size() : end + 3;
                lit.append(text.substr(i, stop - i));
                i = stop;
                continue;
            }
            std::size_t j = i + 1;
            tagName.clear();
            if (j < text.size() && (text[j] == '/' || text[j] == '!')) {
                tagName.push_back(text[j]);
                ++j;
            }
            while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) {
                tagName.push_back(lower(text[j]));
                ++j;
            }
            inTag = true;
        }
        lit.push_back(c);
        ++i;
    }
    if (!lit.empty()) {
        t.parts.emplace_back(std::move(lit));
    }
    return t;
}

std::string PageTemplate::render(const PageValues& v) const {
    std::string out;
    for (const auto& p : parts) {
        if (const auto* s = std::get_if<std::string>(&p)) {
            out += *s;
            continue;
        }
        const auto& slot = std::get<Slot>(p);
        std::string_view value = slot.field == Field::App       ? v.App
                                 : slot.field == Field::Version ? v.Version
                                                                : v.Token;
        out += slot.ctx == Context::Script ? jsStringLiteral(value) : htmlEscape(value);
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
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
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string jsStringLiteral(std::string_view s) {
    std::string out = "\"";
    auto hex4 = [&out](unsigned v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", v);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // U+2028 and U+2029 (E2 80 A8/A9) end a line inside older script parsers.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            hex4(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028u : 0x2029u);
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' ||
            c == '&' || c == '/' || c == '`') {
            hex4(c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace vkch::control
