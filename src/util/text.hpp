#pragma once

#include <string>
#include <string_view>

namespace vkch::util {

/// s without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

/// s with ASCII upper-case letters made lower-case; other bytes unchanged.
std::string toLower(std::string_view s);

/// s with & < > " ' replaced by character references, quot and apos being the ones used for
/// the two quotes (HTML and XML spell them differently); safe in text and quoted attributes.
std::string escapeMarkup(std::string_view s, std::string_view quot, std::string_view apos);

}  // namespace vkch::util
