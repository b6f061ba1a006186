#pragma once
// The three entry points that `main` installs into the shell.
#include "launcher/app.hpp"
#include "shell/shell.hpp"

namespace orv::launcher {

// The setup hook: runs once on the main thread when the window exists.
void setup_app(App& app);

// Answers the launcher's page commands; false for any other name.
bool handle_command(App& app, shell::Command& command);

// Turns the shell's run events into the orderly shutdown.
void handle_run_event(App& app, const shell::RunEvent& event);

}  // namespace orv::launcher
