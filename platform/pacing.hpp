#pragma once
// Every fixed pause of the launcher goes through a Pacing value carried by the
// run, so tests can shorten waits (120 x 500 ms and the like) without changing
// the product's counts.
#include <chrono>

namespace orv::platform {

struct Pacing {
    // Every pause is divided by this; the product keeps 1 (real time).
    int divisor = 1;

    // The length `pause` would wait for `duration`, for waits that can end early.
    std::chrono::microseconds paced(std::chrono::milliseconds duration) const;
    void pause(std::chrono::milliseconds duration) const;
};

}  // namespace orv::platform
