/*
 * Checks the two escapers on their own, then the template parser and renderer on small
 * hand-written pages, and last the page embedded in the program's resources. The small pages pin
 * down which escaping each place gets and which places are refused. The embedded page is rendered
 * with this platform's own texts, so its checks cover the real template and systemTexts()
 * together.
 */
#include "control/page.hpp"
#include "util/version.hpp"
#include "versioned.hpp"

#include <gtest/gtest.h>

#include "resources/resources.hpp"

namespace vkch::control {
namespace {

TEST(PageEscaping, HtmlText) {
    EXPECT_EQ(htmlEscape("a<b>&\"'c"), "a&lt;b&gt;&amp;&#34;&#39;c");
    EXPECT_EQ(htmlEscape("plain 1.0.1"), "plain 1.0.1");
}

TEST(PageEscaping, ScriptStringCannotEscape) {
    struct Case {
        const char* in;
        const char* want;
    };
    // The last row is a two-byte UTF-8 letter that must come through unchanged, while the
    // separators two rows above it, also multi-byte, must be escaped.
    const Case cases[] = {
        {"abc123", "\"abc123\""},
        {"", "\"\""},
        {"\"", "\"\\u0022\""},
        {"'", "\"\\u0027\""},
        {"\\", "\"\\u005c\""},
        {"</script><script>alert(1)</script>",
         "\"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript\\u003e\""},
        {"<!--", "\"\\u003c!--\""},
        {"a\nb\r\t", "\"a\\u000ab\\u000d\\u0009\""},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "\"x\\u2028y\\u2029z\""},
        {"${x}`", "\"${x}\\u0060\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto out = jsStringLiteral(c.in);
        // Compared with the whole literal first; the checks below then strip the outer quotes and
        // look at the inside alone.
        EXPECT_EQ(out, c.want);
        // Whatever the input, the literal has no character that ends it or the script early.
        auto inner = out.substr(1, out.size() - 2);
        EXPECT_EQ(inner.find_first_of("\"'<>\n\r`"), std::string::npos);
        EXPECT_EQ(inner.find('<'), std::string::npos);
        EXPECT_EQ(inner.find('"'), std::string::npos);
    }
}

TEST(PageTemplate, EscapingFollowsThePlace) {
    std::string err;
    // The upper-case SCRIPT tags need case-insensitive matching. The open "{{" in the comment
    // would otherwise pair with the "}}" after Token and fail as an unknown name. Token stands
    // both in a script and in text, so one value must come out in two forms.
    auto t = PageTemplate::parse(
        "<title>{{App}}</title><p class=\"x\">{{App}} v{{Version}}</p>"
        "<SCRIPT type=\"text/javascript\">var a = {{Token}};</SCRIPT>"
        "<!-- {{ not a placeholder in a comment -->"
        "<p>{{Token}}</p><li>{{System}}: {{Uninstall}}</li>",
        err);
    ASSERT_TRUE(t) << err;
    auto out = t->render(PageValues{"A&B", "<1>", "</script>\"", "Sys<", "a > b"});
    EXPECT_EQ(out,
              "<title>A&amp;B</title><p class=\"x\">A&amp;B v&lt;1&gt;</p>"
              "<SCRIPT type=\"text/javascript\">var a = "
              "\"\\u003c\\u002fscript\\u003e\\u0022\";</SCRIPT>"
              "<!-- {{ not a placeholder in a comment -->"
              "<p>&lt;/script&gt;&#34;</p><li>Sys&lt;: a &gt; b</li>");
}

TEST(PageTemplate, RejectsPlaceholdersItCannotEscape) {
    // In order: an unknown name, a missing "}}", a quoted attribute, a bare spot inside a tag, and
    // style text.
    const char* bad[] = {
        "<p>{{Unknown}}</p>",
        "<p>{{App</p>",
        "<a href=\"{{App}}\">x</a>",
        "<div {{App}}>x</div>",
        "<style>p::after{content:'{{App}}'}</style>",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string err;
        EXPECT_FALSE(PageTemplate::parse(text, err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(PageTemplate, EmbeddedPageRenders) {
    std::string err;
    auto t = PageTemplate::parse(resources::pageHtml, err);
    ASSERT_TRUE(t) << err;
    // Hex digits need no escaping, so the token can be looked for below exactly as given, between
    // the quotes the script literal adds.
    const std::string token(64, 'f');
    auto sys = systemTexts();
    // PageValues holds views; the temporary version string lives until the end of this full
    // expression, so it outlasts the render call.
    auto out = t->render(PageValues{"Varnock Connect Helper", std::string(vkch::version), token,
                                    sys.System, sys.Uninstall});
    // Comments are copied with their braces, so this also requires that the embedded page has no
    // "{{" in a comment.
    EXPECT_EQ(out.find("{{"), std::string::npos);
    EXPECT_NE(out.find("<title>Varnock Connect Helper</title>"), std::string::npos);
    EXPECT_NE(out.find(vkch::testing::versioned("Varnock Connect Helper v")), std::string::npos);
    EXPECT_NE(out.find("\"" + token + "\""), std::string::npos);
    // Nothing outside the page's own origin: no external scripts, styles, fonts or images.
    for (const char* external : {"src=\"http", "href=\"//", "src=\"//", "@import", "url("}) {
        EXPECT_EQ(out.find(external), std::string::npos) << external;
    }
    // The page speaks of the system it runs on, and of no other.
    EXPECT_NE(out.find("the rest of " + htmlEscape(sys.System) + " are not touched"),
              std::string::npos);
    // The expected text is escaped too, because it can hold markup characters: the Windows one has
    // "Settings > Apps", which appears in the page as "Settings &gt; Apps".
    EXPECT_NE(out.find("Uninstall anytime: " + htmlEscape(sys.Uninstall) + ".</li>"),
              std::string::npos);
    EXPECT_EQ(out.find("Windows / macOS"), std::string::npos);
    auto link = out.find("target=\"_blank\"");
    ASSERT_NE(link, std::string::npos);
    EXPECT_NE(out.find("rel=\"noopener noreferrer\""), std::string::npos);
}

}  // namespace
}  // namespace vkch::control
