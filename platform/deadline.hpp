#pragma once
// Waits bounded by a point on the steady clock.
#include <chrono>
#include <climits>

namespace orv::platform {

// Milliseconds left until `until`, for poll(2) and its kin: 0 once it has
// passed, rounded up otherwise so that a wait never ends just short of it
// and spins.
inline int poll_ms_until(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace orv::platform
