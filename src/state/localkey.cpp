/*
 * Keeps the local access key in the config directory, reusing a stored key that passes keyFromFile
 * and otherwise writing a new one, and points the log there too.
 */
#include "state/state.hpp"
#include "trust/secret.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vkch::state {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t rotateAbove = 1 << 20;
constexpr std::size_t minKeyLength = 32;

}  // namespace

fs::path localKeyPath() { return configDir() / "local-access-key"; }

std::optional<std::string> keyFromFile(std::string_view text) {
    auto key = util::trimSpace(text);
    if (key.size() < minKeyLength) {
        return std::nullopt;
    }
    for (char c : key) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; otherwise
        // they fail the second.
        if (c < 0x20 || c > 0x7E) {
            return std::nullopt;
        }
    }
    return std::string(key);
}

std::optional<std::string> loadOrCreateLocalKey(std::error_code& ec) {
    ec.clear();
    if ((ec = prepareConfigDir())) {
        return std::nullopt;
    }
    // Kept apart from ec: an unreadable file leads to a new key, not to a failure.
    std::error_code readErr;
    if (auto text = util::readOwnFile(localKeyPath(), readErr)) {
        if (auto key = keyFromFile(*text)) {
            return key;
        }
    }
    std::string key = trust::randHex(24);
    if ((ec = util::writePrivateFile(localKeyPath(), key + "\n"))) {
        return std::nullopt;
    }
    return key;
}

fs::path logPath() { return configDir() / "helper.log"; }

void setupLog() {
    // An error code converts to true on failure, so the log file is tried only once the directory
    // is ready.
    if (prepareConfigDir() || !util::logToRotatingFile(logPath(), rotateAbove)) {
        util::logToNowhere();
    }
}

}  // namespace vkch::state
