#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vkch::trust {

/// n bytes from the system's secure random source as 2n lower-case hex digits.
/// A failing random source ends the process: there is no weaker fallback.
std::string randHex(std::size_t n);

/// Fills buf with bytes from the system's secure random source; false when the source fails.
bool secureRandom(void* buf, std::size_t n);

/// Lower-case hex of the bytes, high half of each byte first.
std::string toHex(std::string_view bytes);

/// The value (0 to 15) of one hex digit of either case, or -1 for any other byte.
int hexDigitValue(char c);

/// HMAC-SHA256 of message under key (RFC 2104), as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

/// Compares two secrets in time that does not depend on where they differ.
/// Unequal lengths fail at once (the length of a secret is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vkch::trust
