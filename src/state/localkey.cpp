#include "state/state.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vkch::state {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t rotateAbove = 1 << 20;
constexpr std::size_t minKeyLength = 32;

}  // namespace

fs::path localKeyPath() { return configDir() / "local-access-key"; }

std::optional<std::string> loadOrCreateLocalKey(std::error_code& ec) {
    ec.clear();
    std::error_code readErr;
    if (auto text = util::readFile(localKeyPath(), readErr)) {
        auto key = util::trimSpace(*text);
        if (key.size() >= minKeyLength) {
            return std::string(key);
        }
    }
    if ((ec = util::makePrivateDirs(configDir()))) {
        return std::nullopt;
    }
    std::string key = util::randHex(24);
    if ((ec = util::writeFileMode(localKeyPath(), key + "\n", 0600))) {
        return std::nullopt;
    }
    return key;
}

fs::path logPath() { return configDir() / "helper.log"; }

void setupLog() {
    auto dir = configDir();
    (void)util::makePrivateDirs(dir);
    auto path = logPath();
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > rotateAbove) {
        auto old = path;
        old += ".1";
        (void)util::replaceFile(path, old);
    }
    if (std::FILE* f = util::openAppendPrivate(path)) {
        util::logToFile(f);
    } else {
        util::logToNowhere();
    }
}

}  // namespace vkch::state
