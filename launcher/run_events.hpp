#pragma once
// The shell's run events turned into the orderly shutdown, and the
// early-close guard of the main window.
#include <chrono>
#include <functional>

#include "launcher/app.hpp"
#include "shell/shell.hpp"

namespace orv::launcher {

// Exit, an exit request, the main window's close (past the guard) and its
// destruction run the composition's shutdown.
void handle_run_event(App& app, const shell::RunEvent& event);

// A close is refused while the window was not moved to the backend and fewer
// than 2 whole seconds have passed since the setup hook began.
bool early_close_refused(bool navigated, std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now);

}  // namespace orv::launcher
