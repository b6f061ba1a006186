#pragma once
// Chorvin's setup hook and its view of the backend: the backend starts or the
// program ends, and the backend counts as ready at its first 200 on
// /api/health, when the page it opens is the backend's /ui/.
#include <cstdint>
#include <memory>

#include "editions/brand/state.hpp"
#include "launcher/run.hpp"
#include "shell/sidecar.hpp"

namespace orv::brand {

// Port, profile files, memory gate, the backend with its environment, its
// output task, then the engine bootstrap and the readiness watcher. A backend
// that cannot be started ends the program.
void setup_app(BrandApp& app);

// Every output line of the backend goes to the log; nothing else is done.
void pump_sidecar_events(const launcher::ProductRun& run, std::shared_ptr<shell::SidecarChannel> events);

// Up to 3600 health probes; marks the backend ready at the first 200.
void ui_ready_watch_thread(BrandApp& app, std::uint16_t port);

// Up to `attempts` GETs of /api/health, each with a client of its own and
// 500 ms after each failure; true at the first 200.
bool wait_backend_health(const launcher::ProductRun& run, std::uint16_t port, int attempts);

// backend_url (the backend's /ui/) and can_continue, and "ready" once the
// engine is done; a blocked status only loses can_continue.
void mark_backend_ready(BrandApp& app, std::uint16_t port);

}  // namespace orv::brand
