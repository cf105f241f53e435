#pragma once

// Driving the real executable the way a browser does: the caller's origin as an argument,
// one frame on standard input, one frame read back from standard output.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "helper_process.hpp"

namespace vkch::testing {

inline const std::string allowedOrigin = "chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/";

inline std::string le32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return s;
}

inline std::string frameOf(const std::string& text) {
    return le32(static_cast<std::uint32_t>(text.size())) + text;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/// The one reply frame of a host run; fails the test when stdout holds anything else.
inline nlohmann::json replyOf(const RunResult& r) {
    if (r.out.size() < 4) {
        ADD_FAILURE() << "no frame on stdout; stderr: " << r.err;
        return nullptr;
    }
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) {
        n = n << 8 | static_cast<unsigned char>(r.out[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(r.out.size(), 4u + n) << "stdout carries more than one frame: " << r.out;
    return nlohmann::json::parse(r.out.substr(4, n), nullptr, false);
}

/// Runs the native host (the helper's own executable unless exe is given) for user u as a
/// browser does: the caller's origin (allowedOrigin unless args are given) as its argument,
/// input on standard input.
inline RunResult runHost(const HelperUser& u, const std::string& input,
                         std::vector<std::string> args = {},
                         const std::filesystem::path& exe = helperExe()) {
    if (args.empty()) {
        args = {allowedOrigin};
    }
    args.insert(args.begin(), exe.string());
    return run(args, input, u.env, std::chrono::seconds(60));
}

/// One message through the native host for user u; the reply.
inline nlohmann::json sendHost(const HelperUser& u, const nlohmann::json& msg, int wantStatus = 0) {
    auto r = runHost(u, frameOf(msg.dump()));
    EXPECT_EQ(r.status, wantStatus) << r.err;
    return replyOf(r);
}

}  // namespace vkch::testing
