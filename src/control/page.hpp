#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The status page template: "{{Name}}" placeholders whose escaping follows where they
// stand. In HTML text a value is entity-escaped; inside a <script> element it becomes a
// complete, quoted JavaScript string literal that can neither end the string nor the script.
namespace vkch::control {

/// The values a page is rendered with.
struct PageValues {
    std::string_view App;
    std::string_view Version;
    std::string_view Token;
    /// The system the helper runs on, as people call it ("Windows", "Linux", "macOS").
    std::string_view System;
    /// How to remove the program there, the end of the sentence "Uninstall anytime: ...".
    std::string_view Uninstall;
};

/// System and Uninstall of PageValues for the system this program was built for.
struct SystemTexts {
    std::string_view System;
    std::string_view Uninstall;
};
SystemTexts systemTexts();

class PageTemplate {
public:
    /// Parses the template. Errors (in err): an unknown name, an unclosed placeholder, or
    /// a placeholder inside a tag or a <style> element, where neither escaping fits.
    static std::optional<PageTemplate> parse(std::string_view text, std::string& err);

    std::string render(const PageValues& v) const;

private:
    enum class Field { App, Version, Token, System, Uninstall };
    enum class Context { Text, Script };
    struct Slot {
        Field field;
        Context ctx;
    };
    std::vector<std::variant<std::string, Slot>> parts;
};

/// Replaces & < > " ' with character references: safe in HTML text and quoted attributes.
std::string htmlEscape(std::string_view s);

/// A double-quoted JavaScript string literal of s. Quotes, backslashes, < > &, control
/// characters and the line separators U+2028/U+2029 are \u-escaped, so the literal cannot
/// close the string or the enclosing script element.
std::string jsStringLiteral(std::string_view s);

}  // namespace vkch::control
