// Placeholder until the backend lifecycle lands: no backend is started.
#include "launcher/lifecycle.hpp"

namespace orv::launcher {

void setup_app(App&) {}

bool handle_command(App&, shell::Command&) { return false; }

void handle_run_event(App& app, const shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    if ((event.kind == Kind::CloseRequested || event.kind == Kind::Destroyed) && event.label == "main") app.shell.exit(0);
}

}  // namespace orv::launcher
