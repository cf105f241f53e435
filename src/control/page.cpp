/*
 * Turns page text with "{{Name}}" placeholders into a list of literal pieces and slots, then fills
 * the slots with escaped values. Parsing walks the text once, feeding the bytes outside
 * placeholders to a small markup tracker and asking it at each placeholder whether the place is
 * text, script or one to refuse. The answer is stored in the slot, so rendering looks at no markup
 * and merely joins the pieces, picking the escaper from the slot. A template parsed once can
 * therefore be rendered repeatedly with different values.
 */
#include "control/page.hpp"

#include <cctype>
#include <cstdio>

#include "util/text.hpp"

namespace vkch::control {

namespace {

// The cast to unsigned char comes first because std::tolower is undefined for negative values,
// which bytes from 0x80 up are where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Just s is folded, so prefix must be given in lower case. Also, at must not exceed s.size(), or
// the unsigned subtraction wraps and the length check passes.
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

// Follows the markup byte by byte as far as placeholders care: whether the text at hand is
// inside a tag, or is the raw text of a script or style element.
class Markup {
public:
    enum class Raw { None, Script, Style };

    bool inTag() const { return tag; }
    Raw raw() const { return rawText; }

    // Moves past the markup at text[i]: one byte, or a whole comment. Returns how many bytes.
    std::size_t step(std::string_view text, std::size_t i) {
        char c = text[i];
        if (tag) {
            inTagByte(c);
        } else if (rawText != Raw::None) {
            // Raw text ends only at its own end tag.
            std::string_view endTag = rawText == Raw::Script ? "</script" : "</style";
            // The rest of the end tag is then read as an ordinary tag. Its name keeps the slash
            // ("/script"), so its '>' returns to plain text instead of opening raw text again.
            if (c == '<' && startsWithNoCase(text, i, endTag)) {
                rawText = Raw::None;
                tag = true;
                tagName = std::string(endTag.substr(1));
            }
        } else if (c == '<') {
            if (text.compare(i, 4, "<!--") == 0) {
                // A comment is skipped whole, so braces in it are copied as they stand. For
                // "<!--a-->" at i = 0, end is 5 and 5 + 3 - 0 gives all 8 bytes; an unclosed
                // comment takes the rest of the text.
                auto end = text.find("-->", i + 4);
                return (end == std::string_view::npos ? text.size() : end + 3) - i;
            }
            openTag(text, i + 1);
        }
        return 1;
    }

private:
    void inTagByte(char c) {
        // Inside a quoted attribute value '>' does not end the tag: in <a title="x>y"> it is the
        // second one that does.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            tag = false;
            if (tagName == "script") {
                rawText = Raw::Script;
            } else if (tagName == "style") {
                rawText = Raw::Style;
            }
        }
    }

    // A tag starts; j is just past its '<'.
    void openTag(std::string_view text, std::size_t j) {
        // This just looks ahead for the name. The caller still advances one byte past '<', and the
        // name's own bytes later pass through inTagByte, where they change nothing.
        tagName.clear();
        if (j < text.size() && (text[j] == '/' || text[j] == '!')) {
            tagName.push_back(text[j]);
            ++j;
        }
        while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) {
            tagName.push_back(lower(text[j]));
            ++j;
        }
        tag = true;
    }

    Raw rawText = Raw::None;
    bool tag = false;
    // The quote that opened the current attribute value, or 0 outside one; kept here because step
    // sees a tag one byte at a time.
    char quote = 0;
    std::string tagName;  // lower case, "/" first for a closing tag
};

}  // namespace

std::optional<PageTemplate> PageTemplate::parse(std::string_view text, std::string& err) {
    PageTemplate t;
    std::string lit;
    Markup m;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "{{") != 0) {
            auto n = m.step(text, i);
            lit.append(text.substr(i, n));
            i += n;
            continue;
        }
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
        } else if (name == "System") {
            f = Field::System;
        } else if (name == "Uninstall") {
            f = Field::Uninstall;
        } else {
            err = "unknown placeholder: " + std::string(name);
            return std::nullopt;
        }
        // The tracker has seen all the text before this placeholder but none of its own bytes, so
        // its state describes exactly where the value will land.
        if (m.inTag() || m.raw() == Markup::Raw::Style) {
            err = "placeholder in an unsupported place: " + std::string(name);
            return std::nullopt;
        }
        t.parts.emplace_back(std::move(lit));
        // A moved-from string has an unspecified value, so it is cleared before the next literal
        // is gathered.
        lit.clear();
        t.parts.emplace_back(
            Slot{f, m.raw() == Markup::Raw::Script ? Context::Script : Context::Text});
        i = end + 2;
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
        std::string_view value;
        switch (slot.field) {
            case Field::App:
                value = v.App;
                break;
            case Field::Version:
                value = v.Version;
                break;
            case Field::Token:
                value = v.Token;
                break;
            case Field::System:
                value = v.System;
                break;
            case Field::Uninstall:
                value = v.Uninstall;
                break;
        }
        // The script form brings its own quotes, so a template writes var a = {{Token}}; without
        // any around it.
        out += slot.ctx == Context::Script ? jsStringLiteral(value) : htmlEscape(value);
    }
    return out;
}

std::string htmlEscape(std::string_view s) { return util::escapeMarkup(s, "&#34;", "&#39;"); }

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
            // Together with the loop's own increment this passes all three bytes of the separator.
            // A sequence cut off at the end of s fails the length test above and is copied byte by
            // byte.
            i += 2;
            continue;
        }
        // Escaping '<' and '/' keeps "</script" from appearing in the output. Bytes from 0x80 up
        // are copied, which leaves other UTF-8 text intact.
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
