#pragma once

// For tests only: waiting for something another thread or process makes true. Portable
// (the unit tests also run on Windows under Wine), header-only so black-box tests can use
// it without linking any module.

#include <chrono>
#include <thread>

namespace vkch::util {

/// Polls pred every few milliseconds until it holds (true) or timeout has passed; after
/// the deadline pred is asked once more, and that answer is returned.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace vkch::util
