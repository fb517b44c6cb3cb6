// Turns the main run loop on the test's own thread until a condition holds,
// for tests whose code answers on the main queue.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/runloop.h"

namespace corvel::testing {

// False when the condition still fails after limit.
inline bool runMainUntil(const std::function<bool()> &condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace corvel::testing
