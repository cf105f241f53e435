#pragma once

// Part of the test kit (header-only, portable): texts that carry the program's version, so that
// a version bump breaks no test.

#include <string>
#include <string_view>

#include "util/version.hpp"

namespace vkch::testing {

/// before, the version, then after. Built by appending: GCC 12 at -O3 warns falsely
/// (-Warray-bounds) on a literal plus a temporary string, and warnings are errors.
inline std::string versioned(std::string_view before, std::string_view after = {}) {
    std::string text(before);
    text += vkch::version;
    text += after;
    return text;
}

}  // namespace vkch::testing
