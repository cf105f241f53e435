#pragma once

// Part of the test kit (header-only, portable): environment variables set for a scope.

#include <optional>
#include <string>
#include <utility>

#include "util/sys.hpp"

namespace vkch::testing {

/// Sets (or unsets, with nullopt) an environment variable for the scope, restoring its old
/// state afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string n, std::optional<std::string> value)
        : name(std::move(n)), old(util::getEnv(name.c_str())) {
        util::setEnv(name.c_str(), value);
    }
    ~ScopedEnv() { util::setEnv(name.c_str(), old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> old;
};

}  // namespace vkch::testing
