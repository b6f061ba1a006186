/*
 * Holds the splash status that the threads share, publishes every change to the UI as a "status"
 * event, and supplies the shell hooks. Each change goes through change_status, which edits
 * app.status through change_published and emits the copy it is handed. publish_step,
 * publish_blocked and publish_data_folder_problem are fixed changes built on it. compose allocates
 * the one BrandApp, and the hooks' lambdas hold a reference to it. Run events send window closes
 * and exits to shutdown_services, whose once-only guard makes a repeated call return at once.
 */
#include "editions/brand/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/json_text.hpp"
#include "editions/brand/processes.hpp"
#include "editions/brand/setup.hpp"
#include "launcher/status.hpp"

namespace orv::brand {

SplashStatus initial_status() {
    SplashStatus s;
    s.phase = "starting";
    s.message = "Iniciando servicios…";
    s.percent = -1;
    return s;
}

// ordered_json keeps the keys in the order written. backend_url is null until mark_backend_ready
// sets it.
nlohmann::ordered_json status_json(const SplashStatus& s) {
    return nlohmann::ordered_json{
        {"phase", s.phase},
        {"message", s.message},
        {"percent", s.percent},
        {"backend_url", s.backend_url ? nlohmann::ordered_json(*s.backend_url) : nlohmann::ordered_json(nullptr)},
        {"can_continue", s.can_continue},
        {"ollama_done", s.ollama_done},
    };
}

std::string status_to_json(const SplashStatus& s) { return compact_json(status_json(s)); }

BrandApp::BrandApp(shell::Shell& s, launcher::ProductRun r) : shell(s), run(std::move(r)) {
    // Set at construction, so a close request that comes before setup_app still has a start to
    // measure from.
    bootstrap_started.value = run.now();
    status.value = initial_status();
}

// The acquire load pairs with the seq_cst exchange in shutdown_services.
bool shutdown_begun(const BrandApp& app) { return app.shutdown.load(std::memory_order_acquire); }

SplashStatus change_status(BrandApp& app, const std::function<void(SplashStatus&)>& change) {
    return launcher::change_published(app.status, change, [&](const SplashStatus& copy) {
        app.shell.emit("status", status_json(copy));
    });
}

// A percent of -1 is the value this code uses when it has no figure to show.
SplashStatus publish_step(BrandApp& app, const std::string& phase, const std::string& message, int percent) {
    return change_status(app, [&](SplashStatus& s) {
        s.phase = phase;
        s.message = message;
        s.percent = percent;
    });
}

SplashStatus publish_blocked(BrandApp& app, const std::string& text) {
    return change_status(app, [&](SplashStatus& s) {
        s.phase = "blocked";
        s.message = text;
        s.percent = -1;
        s.can_continue = false;
        // ollama_done is cleared as well. Because the phase is "blocked", mark_backend_ready keeps
        // can_continue false and never moves the phase on to "ready".
        s.ollama_done = false;
    });
}

// Only phase and message change; the percent keeps its last value.
void publish_data_folder_problem(BrandApp& app) {
    if (!app.run.data_folder_problem) return;
    const std::string text = *app.run.data_folder_problem;
    change_status(app, [&](SplashStatus& s) {
        s.phase = "warning";
        s.message = text;
    });
}

SplashStatus current_status(BrandApp& app) { return launcher::copy_of(app.status); }

// Only "current_status" is answered; any other command name gives false.
bool handle_command(BrandApp& app, shell::Command& command) {
    if (command.name != "current_status") return false;
    command.resolve(status_json(current_status(app)));
    return true;
}

void handle_run_event(BrandApp& app, const shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Exit:
        case Kind::ExitRequested:
            shutdown_services(app);
            return;
        case Kind::CloseRequested: {
            if (event.label != "main") return;
            std::chrono::steady_clock::time_point started;
            {
                std::lock_guard g(app.bootstrap_started.lock);
                started = app.bootstrap_started.value;
            }
            // Whole seconds: 1.999 s counts as 1.
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(app.run.now() - started);
            // Refused in every case: when the services stop, the application's
            // own exit closes the window.
            if (event.prevent_close) event.prevent_close();
            // A close 1.9 s after the start gives whole = 1 and is ignored. At 2.0 s the services
            // stop and the application exits with 0.
            if (whole.count() >= 2) {
                shutdown_services(app);
                app.shell.exit(0);
            } else {
                launcher::log_line(app.run, "CloseRequested temprano ignorado (arranque)");
            }
            return;
        }
        case Kind::Destroyed:
            // Only the main window's destruction ends the run; any other window's is passed over.
            if (event.label != "main") return;
            shutdown_services(app);
            app.shell.exit(0);
            return;
    }
}

shell::Hooks hooks_for(BrandApp& app) {
    shell::Hooks hooks;
    hooks.setup = [&app] { setup_app(app); };
    hooks.on_command = [&app](shell::Command& c) { return handle_command(app, c); };
    hooks.on_run_event = [&app](const shell::RunEvent& e) { handle_run_event(app, e); };
    return hooks;
}

shell::Hooks compose(shell::Shell& shell, launcher::ProductRun run) {
    // The process ends without destroying it: detached threads may still use it.
    auto* app = new BrandApp(shell, std::move(run));
    return hooks_for(*app);
}

// The count is raised before the thread exists and lowered after body returns. The thread is
// detached, so nothing joins it. std::thread throws system_error when no thread can be made, and
// the process then ends with code 101, as a setup failure does.
void start_counted_thread(BrandApp& app, std::function<void()> body) {
    ++app.tasks_running;
    try {
        std::thread([&app, body = std::move(body)] {
            body();
            --app.tasks_running;
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "no se pudo iniciar un hilo: %s\n", e.what());
        std::fflush(nullptr);
        std::_Exit(101);
    }
}

}  // namespace orv::brand
