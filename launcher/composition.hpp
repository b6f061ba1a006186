#pragma once
// The operations a program is composed of. Shared code calls these through the
// run's composition, never directly, so that an edition replaces an operation
// in one place (its composition) and keeps the code around it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace orv::launcher {

struct App;

struct Composition {
    // The setup hook (main thread, once).
    std::function<void(App&)> setup;
    // The page commands; false when the name is not one of the program's.
    std::function<bool(App&, shell::Command&)> command;
    std::function<void(App&, const shell::RunEvent&)> run_event;

    // Marks the backend ready in the status (the probes and watchers call it).
    std::function<void(App&, std::uint16_t backend_port)> mark_backend_ready;
    // Stops what this run started, once.
    std::function<void(App&, const std::string& reason)> shutdown;
    // Takes the engine this run started out of its slot and stops it; nothing
    // when the slot is empty.
    std::function<void(App&)> stop_engine;
    // The worker threads the setup hook starts, in this order, each given the
    // backend port.
    std::vector<std::function<void(App&, std::uint16_t backend_port)>> workers;
};

// The launcher core's own operations (setup, commands, run events, readiness,
// shutdown) with the program's engine bootstrap, which runs as the second of
// the three workers between the two backend watchers, and its engine stop.
Composition core_composition(std::function<void(App&, std::uint16_t backend_port)> engine_bootstrap,
                             std::function<void(App&)> stop_engine);

// The shell hooks that run `app`'s composition.
shell::Hooks hooks_for(App& app);

}  // namespace orv::launcher
