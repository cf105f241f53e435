// The per-user files other processes read: state.json (decoded, and what decodes must
// encode and decode back to the same record) and the local access key file (kept when it
// holds a long enough key of printable ASCII after trimming, else replaced by a new one that
// then reads back).

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fuzz_support.hpp"
#include "state/state.hpp"
#include "util/files.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vkch::fuzz {
namespace {

bool sameState(const state::State& a, const state::State& b) {
    return a.Version == b.Version && a.PID == b.PID && a.ProxyPort == b.ProxyPort &&
           a.ControlPort == b.ControlPort && a.Token == b.Token && a.UIKey == b.UIKey &&
           a.StartedAt == b.StartedAt;
}

void stateFile(std::string_view text) {
    std::string err;
    auto st = state::decodeState(text, err);
    if (!st) {
        check(!err.empty(), "refused without a reason");
        return;
    }
    check(st->ControlPort != 0 && !st->Token.empty(), "an incomplete state decoded");
    std::string err2;
    auto back = state::decodeState(state::encodeState(*st), err2);
    check(back && sameState(*back, *st), "state does not encode back");
}

// A directory of this process's own for the key file.
const std::filesystem::path& configDir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("vkch-fuzz-state-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(configDir(), ignored);
        });
        ::setenv("VKCH_CONFIG_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

void keyFile(std::string_view text) {
    configDir();
    check(!util::writeFileMode(state::localKeyPath(), text, 0600), "write key file");
    std::error_code ec;
    auto key = state::loadOrCreateLocalKey(ec);
    check(key && !ec, "no key");
    auto trimmed = util::trimSpace(text);
    bool printable =
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= ' ' && c <= '~'; });
    if (trimmed.size() >= 32 && printable) {
        check(*key == trimmed, "a long enough key was not kept as written");
        return;
    }
    check(key->size() == 48, "a new key is not 48 digits");
    std::error_code ec2;
    auto again = state::loadOrCreateLocalKey(ec2);
    check(again && *again == *key, "a new key does not read back");
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    stateFile(text);
    keyFile(text);
    return 0;
}
