#pragma once

// Part of the test kit: header-only, portable, for unit tests beside the code as well as
// for the black-box tests.

#include <initializer_list>
#include <string>

namespace vkch::testing {

/// The bytes of a list of values from 0 to 255.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

}  // namespace vkch::testing
