#include "launcher/run_events.hpp"

#include <mutex>

#include "launcher/lifecycle.hpp"
#include "launcher/shutdown.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {
namespace {

std::mutex g_clock_lock;
std::function<std::chrono::steady_clock::time_point()> g_clock;

std::chrono::steady_clock::time_point guard_now() {
    std::lock_guard g(g_clock_lock);
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

}  // namespace

void set_close_guard_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard g(g_clock_lock);
    g_clock = std::move(clock);
}

bool early_close_refused(bool navigated, std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now) {
    if (navigated) return false;
    // Whole seconds: 1.999 s counts as 1.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - started);
    return whole.count() < 2;
}

void handle_run_event(App& app, const shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Exit:
            shutdown_app(app, "salida de la aplicacion (Exit)");
            return;
        case Kind::ExitRequested:
            shutdown_app(app, "salida solicitada (ExitRequested)");
            return;
        case Kind::CloseRequested: {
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
            if (early_close_refused(navigated, started, guard_now())) {
                if (event.prevent_close) event.prevent_close();
                log_line("CloseRequested temprano ignorado hasta iniciar el splash");
                return;
            }
            shutdown_app(app, "cierre solicitado de la ventana main (CloseRequested)");
            app.shell.exit(0);
            return;
        }
        case Kind::Destroyed:
            if (event.label != "main") return;
            shutdown_app(app, "ventana main destruida (Destroyed)");
            app.shell.exit(0);
            return;
    }
}

}  // namespace orv::launcher
