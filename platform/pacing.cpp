#include "platform/pacing.hpp"

#include <atomic>
#include <thread>

namespace orv::platform {
namespace {
std::atomic<int> g_divisor{1};
}

std::chrono::microseconds paced(std::chrono::milliseconds duration) {
    int d = g_divisor.load(std::memory_order_relaxed);
    if (d < 1) d = 1;
    return std::chrono::microseconds(duration) / d;
}

void pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(paced(duration)); }

void set_pause_divisor(int divisor) { g_divisor.store(divisor < 1 ? 1 : divisor); }

}  // namespace orv::platform
