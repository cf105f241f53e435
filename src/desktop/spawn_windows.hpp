#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Windows process start used by the helper start; exposed for tests of the retry path.
namespace vkch::desktop {

/// Starts exe with args detached, in a new process group, window hidden, first breaking
/// away from the caller's job and, when that is refused, again without. usedFlags, when
/// given, receives the creation flags of the start that worked.
std::error_code startDetached(const std::filesystem::path& exe,
                              const std::vector<std::wstring>& args, unsigned long* usedFlags);

/// The Run value's data: the quoted helper path and " --background".
std::wstring autostartCommand();

/// How an address is opened: the program (rundll32.exe in the system folder, by its full
/// path) and its command line.
struct OpenCommand {
    std::filesystem::path program;
    std::wstring commandLine;
};
OpenCommand openCommand(const std::wstring& url);

}  // namespace vkch::desktop
