#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

std::optional<std::string> readFile(const std::filesystem::path& file, std::error_code& ec) {
    ec.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return std::move(ss).str();
}

std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vkch::util
