#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vkch::util {

struct HttpReply {
    int status = 0;
    /// The response's header fields, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of the header field name (any letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  ///< sent with Content-Length when present
};

/// One blocking HTTP/1.1 exchange with 127.0.0.1:port, bounded as a whole by timeout.
/// With readBody false only the status line and headers are read. A body longer than
/// maxBody is an error. Transport failures and the time limit come back in ec.
std::optional<HttpReply> httpCall(std::uint16_t port, const HttpRequest& req,
                                  std::chrono::milliseconds timeout, bool readBody,
                                  std::size_t maxBody, std::error_code& ec);

}  // namespace vkch::util
