#pragma once
// The early-close guard of the main window.
#include <chrono>
#include <functional>

namespace orv::launcher {

// A close is refused while the window was not moved to the backend and fewer
// than 2 whole seconds have passed since the setup hook began.
bool early_close_refused(bool navigated, std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now);

}  // namespace orv::launcher
