/*
 * Holds the parts of sys.hpp that need nothing beyond the standard library: environment reads, the
 * wall clock, and the stored program name.
 */
#include <chrono>
#include <cstdlib>

#include "util/sys.hpp"

namespace vkch::util {
namespace {
std::string& storedProgramName() {
    // Built on first use, so programName() has an answer even before setProgramName replaces it.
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

std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vkch::util
