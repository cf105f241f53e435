#pragma once

#include <string>
#include <string_view>

// Start-on-login files of the desktops other than Windows, as pure text.
namespace vkch::desktop {

/// One argument of a desktop entry's Exec key: double-quoted, with the characters that
/// keep a meaning inside quotes escaped, then encoded as the key's string value.
std::string desktopExecArg(std::string_view arg);

/// The XDG autostart entry that starts the helper at helperPath with --background, and only
/// while that file is there.
std::string desktopEntry(std::string_view helperPath);

/// Text escaped for XML character data and attribute values.
std::string xmlEscape(std::string_view s);

/// The launchd agent that starts the helper at helperPath with --background at login.
std::string launchAgentPlist(std::string_view label, std::string_view helperPath);

}  // namespace vkch::desktop
