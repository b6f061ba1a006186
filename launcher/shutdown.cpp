/*
 * Stops this run's own processes once and in order: it marks the run closing, stops the backend
 * child on its registered port, optionally stops the engine, then waits for every pending stop.
 */
#include "launcher/shutdown.hpp"

#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {

void shutdown_app(App& app, const std::string& reason) {
    mark_closing(app.run);
    // The exchange returns the earlier flag, so only the first caller does the stopping. Later
    // callers only wait.
    if (app.shutdown.exchange(true, std::memory_order_seq_cst)) {
        wait_all_pending_stops(app);
        return;
    }
    log_line(app.run, "shutdown_app: " + reason);
    kill_backend_child(app, app.backend_port.try_get());
    if (app.ops.stop_engine) app.ops.stop_engine(app);
    wait_all_pending_stops(app);
    log_line(app.run, "shutdown_app: procesos propios terminados y puertos liberados");
}

}  // namespace orv::launcher
