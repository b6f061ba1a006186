#pragma once
// The early-close guard of the main window.
#include <chrono>
#include <functional>

namespace orv::launcher {

// A close is refused while the window was not moved to the backend and fewer
// than 2 whole seconds have passed since the setup hook began.
bool early_close_refused(bool navigated, std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now);

// Test seam: the clock the guard reads (empty restores the steady clock).
void set_close_guard_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace orv::launcher
