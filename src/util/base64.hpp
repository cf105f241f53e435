#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vkch::util {

/// Standard Base64 (RFC 4648 alphabet) with padding.
std::string base64Encode(std::string_view data);

/// Strict decoding of padded standard Base64; nothing on any malformed input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vkch::util
