#include <chrono>
#include <cstdlib>

#include "util/sys.hpp"

namespace vkch::util {
namespace {
std::string& storedProgramName() {
    static std::string name = "VarnockConnectHelper";
    return name;
}
}  // namespace

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

void setProgramName(std::string name) { storedProgramName() = std::move(name); }
const std::string& programName() { return storedProgramName(); }

std::error_code writePrivateFile(const std::filesystem::path& file, std::string_view data) {
    auto tmp = file;
    tmp += ".tmp" + std::to_string(processId());
    std::error_code ignored;
    // Whatever lies at the temporary name (a link above all) goes, so the file is new.
    std::filesystem::remove(tmp, ignored);
    if (auto ec = writeFileMode(tmp, data, 0600)) {
        return ec;
    }
    if (auto ec = replaceFile(tmp, file)) {
        std::filesystem::remove(tmp, ignored);
        return ec;
    }
    return {};
}

std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vkch::util
