#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "trust/peer_owner.hpp"

namespace vkch::state {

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

/// A blocking HTTP/1.1 connection to 127.0.0.1:port that carries several exchanges in a row
/// (keep-alive), so that a caller can check whom it reached before it sends what matters.
/// Each operation ends by the deadline it is given; after any error the connection is done.
class HttpConnection {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    /// Connects to 127.0.0.1:port. Errors: the system's, or a time-out at the deadline.
    std::error_code connect(std::uint16_t port, Deadline deadline);

    /// Who holds the far end: the server's socket, or its listener while it has not accepted.
    trust::SocketOwner peerOwner() const;

    /// Sends req (Host is the server's address) and reads the whole reply, whose body may be
    /// at most maxBody bytes (a longer one is an error). Transport failures, a malformed
    /// reply and the deadline come back in ec.
    std::optional<HttpReply> exchange(const HttpRequest& req, Deadline deadline,
                                      std::size_t maxBody, std::error_code& ec);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace vkch::state
