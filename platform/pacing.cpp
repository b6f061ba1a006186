/*
 * Divides each fixed pause by the run's divisor, then sleeps for the shortened length.
 */
#include "platform/pacing.hpp"

#include <thread>

namespace orv::platform {

std::chrono::microseconds Pacing::paced(std::chrono::milliseconds duration) const {
    // A divisor below 1 counts as 1, so 500 ms with divisor 4 gives 125000 µs.
    return std::chrono::microseconds(duration) / (divisor < 1 ? 1 : divisor);
}

void Pacing::pause(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(paced(duration)); }

}  // namespace orv::platform
