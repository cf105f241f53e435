/*
 * Pins the exact text built for the Linux desktop entry and the macOS launchd agent. Nothing is
 * written to disk: each test passes a path in and compares the returned string, whole or by the
 * lines that matter.
 */
#include "desktop/entries.hpp"

#include <gtest/gtest.h>

namespace vkch::desktop {
namespace {

TEST(DesktopExecArg, QuotingAndEscaping) {
    struct Case {
        const char* name;
        std::string arg;
        // Raw literals, so backslashes count as they stand in the file: the one in /a\b becomes
        // two by quoting and four by string escaping, while a newline, escaped only at the string
        // level, gets one.
        std::string want;
    } cases[] = {
        {"plain", "/opt/v/VarnockConnectHelper", R"("/opt/v/VarnockConnectHelper")"},
        {"space", "/o p/h", R"("/o p/h")"},
        // Quote-level backslash, then doubled again by the string-value escaping.
        {"double quote", "/a\"b", R"("/a\\"b")"},
        {"backtick", "/a`b", R"("/a\\`b")"},
        {"dollar", "/a$HOME", R"("/a\\$HOME")"},
        {"backslash", "/a\\b", R"("/a\\\\b")"},
        {"percent is no field code", "/a%fb", R"("/a%%fb")"},
        {"newline and tab", "/a\nb\tc", R"("/a\nb\tc")"},
        {"single quote and shell characters", "/a'b;c|d&e", R"("/a'b;c|d&e")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktopExecArg(c.arg), c.want);
    }
}

TEST(DesktopEntry, Content) {
    // Compared whole, so key order and the final newline count too.
    EXPECT_EQ(desktopEntry("/opt/v/VarnockConnectHelper"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Varnock Connect Helper\n"
              "TryExec=/opt/v/VarnockConnectHelper\n"
              "Exec=\"/opt/v/VarnockConnectHelper\" --background\n"
              "Terminal=false\n"
              "NoDisplay=true\n");
}

// TryExec names the file as it is, a plain string value: no quotes, no field codes.
TEST(DesktopEntry, TryExecIsTheRawPathEscapedAsAString) {
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    } cases[] = {
        {"space and shell characters", "/my apps/$HOME `x` \"q\"/h",
         "TryExec=/my apps/$HOME `x` \"q\"/h\n"},
        {"percent stays single", "/a 100%/h", "TryExec=/a 100%/h\n"},
        {"backslash and newline", "/a\\b\nc/h", "TryExec=/a\\\\b\\nc/h\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = desktopEntry(c.path);
        // The leading newline ties the match to a line start, and the one ending want rejects
        // anything added after the path.
        EXPECT_NE(e.find("\n" + c.want), std::string::npos) << e;
    }
}

TEST(LaunchAgentPlist, ArgumentsAreEscapedXml) {
    auto p =
        launchAgentPlist("com.varnock.connect_helper", "/Apps/<a&b> \"c\"/VarnockConnectHelper");
    // Path and option are separate array elements, so the space needs no quoting. An ampersand
    // escaped after the angle brackets would give &amp;lt; here.
    EXPECT_NE(p.find("<string>/Apps/&lt;a&amp;b&gt; &quot;c&quot;/VarnockConnectHelper</string>\n"
                     "\t\t<string>--background</string>"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("<key>Label</key>\n\t<string>com.varnock.connect_helper</string>"),
              std::string::npos);
    // launchd starts the agent as soon as it is loaded, which happens at login.
    EXPECT_NE(p.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos);
}

}  // namespace
}  // namespace vkch::desktop
