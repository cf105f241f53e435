#pragma once

// A running helper in a private config directory, and plain HTTP calls to its control server.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport.hpp"

namespace vkch::testing {

struct HttpReply {
    int status = 0;
    std::string head;  ///< status line and headers
    std::string body;
    /// The value of a header (first one, name case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

/// Sends one request (with "Connection: close") to 127.0.0.1:port and reads the reply.
/// headers with an empty value are left out; "Host" defaults to 127.0.0.1:port.
HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "");

class HelperFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The helper's state.json as JSON (null while absent or unreadable).
    nlohmann::json state() const;
    std::string log() const;
    /// Calls the control API with the token.
    HttpReply api(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& contentType = "application/json");

    TempDir cfg;
    std::map<std::string, std::string> env;
    std::unique_ptr<Process> helper;
    std::uint16_t ctlPort = 0;
    std::uint16_t proxyPort = 0;
    std::string token;
    std::string uiKey;
};

}  // namespace vkch::testing
