/*
 * Turns each shell run event into the composition's shutdown. A close of the main window is first
 * checked by early_close_refused: the navigated flag and the setup start time are each read under
 * their own lock, released before the next one is taken, and then compared with app.run.now().
 */
#include "launcher/run_events.hpp"

#include <mutex>

#include "launcher/app.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {

bool early_close_refused(bool navigated, std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now) {
    // Once the window has navigated, a close is always accepted, however little time has passed.
    if (navigated) return false;
    // Whole seconds: 1.999 s counts as 1.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - started);
    // Example: started at 0 s and now at 1.999 s gives 1, so the close is refused; at 2.0 s it
    // gives 2 and the close is allowed.
    return whole.count() < 2;
}

void handle_run_event(App& app, const shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Exit:
            app.ops.shutdown(app, "salida de la aplicacion (Exit)");
            return;
        case Kind::ExitRequested:
            app.ops.shutdown(app, "salida solicitada (ExitRequested)");
            return;
        case Kind::CloseRequested: {
            // Closing any window other than "main" leaves the run alone.
            if (event.label != "main") return;
            bool navigated;
            {
                std::lock_guard g(app.navigated.lock);
                navigated = app.navigated.value;
            }
            std::chrono::steady_clock::time_point started;
            {
                std::lock_guard g(app.bootstrap_started.lock);
                started = app.bootstrap_started.value;
            }
            if (early_close_refused(navigated, started, app.run.now())) {
                // The veto callback is optional and is only called when the shell set it. Either
                // way the shutdown is skipped for this event.
                if (event.prevent_close) event.prevent_close();
                log_line(app.run, "CloseRequested temprano ignorado hasta iniciar el splash");
                return;
            }
            // The shutdown runs to its end before shell.exit(0), so its stops are waited for
            // before the exit.
            app.ops.shutdown(app, "cierre solicitado de la ventana main (CloseRequested)");
            app.shell.exit(0);
            return;
        }
        case Kind::Destroyed:
            if (event.label != "main") return;
            app.ops.shutdown(app, "ventana main destruida (Destroyed)");
            app.shell.exit(0);
            return;
    }
}

}  // namespace orv::launcher
