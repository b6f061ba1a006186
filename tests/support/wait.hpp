#pragma once
// Polling a condition until it holds or a limit passes.
#include <chrono>
#include <functional>
#include <thread>

namespace orv::test {

// True as soon as `condition` holds; it is asked once more when `limit` has passed.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

inline bool wait_until(const std::function<bool()>& condition, int limit_ms = 20000) {
    return wait_until(condition, std::chrono::milliseconds(limit_ms));
}

// The bound on one step of a real program run (starting up, answering,
// closing, its processes ending). Reached only by a program that hangs: on a
// loaded machine such a step takes many times what it takes on an idle one.
inline constexpr std::chrono::seconds kProgramStepLimit{120};

}  // namespace orv::test
