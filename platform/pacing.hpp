#pragma once
// Every fixed pause of the launcher goes through `pause`, so tests can shorten
// waits (120 x 500 ms and the like) without changing the product's counts.
#include <chrono>
#include <functional>

namespace orv::platform {

void pause(std::chrono::milliseconds duration);

// The length `pause` would wait for `duration`, for waits that can end early.
std::chrono::microseconds paced(std::chrono::milliseconds duration);

// Test seam: divides every pause by `divisor` (1 restores real time).
void set_pause_divisor(int divisor);

}  // namespace orv::platform
