#include "desktop/entries.hpp"

#include "util/text.hpp"
#include "util/version.hpp"

namespace vkch::desktop {

namespace {

// A string value of a desktop entry: backslashes and control characters escaped; in Exec a
// literal percent sign is doubled so it is no field code.
std::string stringValue(std::string_view s, bool inExec) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += inExec ? "%%" : "%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string desktopExecArg(std::string_view arg) {
    // Inside double quotes only " ` $ and \ keep a meaning and take a backslash.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // The Exec value is then a string value, escaped once more.
    return stringValue(quoted, true);
}

std::string desktopEntry(std::string_view helperPath) {
    std::string s = "[Desktop Entry]\n";
    s += "Type=Application\n";
    s += "Name=" + std::string(displayName) + "\n";
    // Once the program is gone (uninstalled, or its folder deleted) the desktop skips the
    // entry instead of failing to start it at every log-in.
    s += "TryExec=" + stringValue(helperPath, false) + "\n";
    s += "Exec=" + desktopExecArg(helperPath) + " --background\n";
    s += "Terminal=false\n";
    s += "NoDisplay=true\n";
    return s;
}

std::string xmlEscape(std::string_view s) { return util::escapeMarkup(s, "&quot;", "&apos;"); }

std::string launchAgentPlist(std::string_view label, std::string_view helperPath) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n";
    s += "\t<string>" + xmlEscape(label) + "</string>\n";
    s += "\t<key>ProgramArguments</key>\n\t<array>\n";
    s += "\t\t<string>" + xmlEscape(helperPath) + "</string>\n";
    s += "\t\t<string>--background</string>\n\t</array>\n";
    s += "\t<key>RunAtLoad</key>\n\t<true/>\n";
    s += "</dict>\n</plist>\n";
    return s;
}

}  // namespace vkch::desktop
