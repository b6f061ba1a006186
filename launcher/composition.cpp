/*
 * Assembles the launcher's composition from its own handlers plus an engine bootstrap and stop
 * given by the caller, and adapts it into shell hooks that dispatch through App::ops.
 */
#include "launcher/composition.hpp"

#include "launcher/app.hpp"
#include "launcher/commands.hpp"
#include "launcher/probes.hpp"
#include "launcher/run_events.hpp"
#include "launcher/setup.hpp"
#include "launcher/shutdown.hpp"

namespace orv::launcher {

Composition core_composition(std::function<void(App&, std::uint16_t)> engine_bootstrap,
                             std::function<void(App&)> stop_engine) {
    Composition c;
    c.setup = setup_app;
    c.command = handle_command;
    c.run_event = handle_run_event;
    c.mark_backend_ready = mark_backend_ready;
    c.shutdown = shutdown_app;
    c.stop_engine = std::move(stop_engine);
    // The workers are the health watch, the given engine bootstrap, then the UI-ready watch.
    c.workers = {health_watch_thread, std::move(engine_bootstrap), ui_ready_watch_thread};
    return c;
}

shell::Hooks hooks_for(App& app) {
    shell::Hooks hooks;
    // Each hook captures app by reference, so the App must outlive the shell's use of the hooks.
    hooks.setup = [&app] { app.ops.setup(app); };
    hooks.on_command = [&app](shell::Command& c) { return app.ops.command(app, c); };
    hooks.on_run_event = [&app](const shell::RunEvent& e) { app.ops.run_event(app, e); };
    return hooks;
}

}  // namespace orv::launcher
