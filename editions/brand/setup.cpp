/*
 * Wires the product's startup into the shell. setup_app records the bootstrap start, picks and
 * registers the backend port, writes the active profile, and publishes a memory block when needed.
 * It then spawns the backend with the engine settings in its environment. The backend's output
 * goes to the log through an async task. Two detached threads follow: the engine bootstrap, and a
 * health watcher that marks the backend ready at its first 200. The task and both threads each
 * count themselves in app.tasks_running.
 */
#include "editions/brand/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/ascii.hpp"
#include "core/utf8_text.hpp"
#include "editions/brand/bootstrap.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/probes.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"
#include "platform/http.hpp"

namespace orv::brand {
namespace {

using namespace std::chrono_literals;

// _Exit ends the process at once with code 101, without destructors or atexit handlers. That is
// why the message is printed and every stdio stream flushed first.
[[noreturn]] void fatal(const launcher::ProductRun& run, const std::string& message) {
    launcher::log_line(run, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

void setup_app(BrandApp& app) {
    const launcher::ProductRun& run = app.run;
    {
        std::lock_guard g(app.bootstrap_started.lock);
        // Reset here, so the 2 s grace for early close requests in handle_run_event counts from
        // setup rather than from construction.
        app.bootstrap_started.value = run.now();
    }
    publish_data_folder_problem(app);

    const std::uint16_t port = launcher::choose_backend_port(run.settings.backend_port_candidates);
    // Registered before the backend starts, because shutdown_services reads it back with try_get
    // to free the port.
    app.backend_port.register_port(port);

    const std::string data_dir = launcher::app_data_dir(run);
    const std::string models = launcher::models_dir(run);

    launcher::ActiveProfile profile = launcher::choose_profile(run);
    launcher::write_active_profile(run, profile);

    // A block only changes the status; setup goes on and the backend still starts.
    // mark_backend_ready later keeps can_continue false for it.
    if (launcher::access_level(run, launcher::total_ram_gb(run)) == "block") {
        const std::string text = launcher::blocked_text(launcher::total_ram_gb(run));
        publish_blocked(app, text);
    }

    const launcher::EngineEndpoint engine;
    launcher::log_line(run, "sidecar env OLLAMA_URL=" + engine.url() + " OLLAMA_MODEL=" + profile.model +
                                " OLLAMA_PROFILE=" + profile.id);

    auto command = shell::sidecar_command("backend", run.settings.sidecar_dir);
    if (!command) fatal(run, "no se encontró el sidecar 'backend': " + command.error());
    command->env = launcher::backend_environment(port, data_dir, engine, models, profile.model, profile.id);
    auto started = shell::spawn_sidecar(command.value());
    if (!started) fatal(run, "no se pudo iniciar el backend: " + started.error());

    {
        std::lock_guard g(app.backend.lock);
        app.backend.value = std::move(started->child);
    }

    std::shared_ptr<shell::SidecarChannel> events = std::move(started->events);
    // Counted before the task exists, and lowered only when pumping ends.
    ++app.tasks_running;
    // The task holds its own shared_ptr to the channel, so the channel outlives setup_app. The
    // loop ends when recv returns nothing.
    app.shell.spawn_async([&app, events] {
        pump_sidecar_events(app.run, events);
        --app.tasks_running;
    });

    start_counted_thread(app, [&app, port] { bootstrap_thread(app, port); });
    start_counted_thread(app, [&app, port] { ui_ready_watch_thread(app, port); });
}

void pump_sidecar_events(const launcher::ProductRun& run, std::shared_ptr<shell::SidecarChannel> events) {
    using Kind = shell::SidecarEvent::Kind;
    while (auto e = events->recv()) {
        // Every other event kind is received and dropped.
        if (e->kind == Kind::Stdout || e->kind == Kind::Stderr) launcher::log_line(run, utf8_lossy(e->data));
    }
}

void ui_ready_watch_thread(BrandApp& app, std::uint16_t port) {
    // 3600 attempts, each failed one followed by 500 ms, come to at least 30 minutes. After that
    // the thread ends without marking anything.
    if (wait_backend_health(app.run, port, 3600)) mark_backend_ready(app, port);
}

bool wait_backend_health(const launcher::ProductRun& run, std::uint16_t port, int attempts) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    for (int i = 0; i < attempts; ++i) {
        // Bounded like every request to the backend: one that takes the
        // connection and never answers costs an attempt, not the thread.
        auto r = launcher::backend_get(run, url);
        if (r && r->status == 200) return true;
        run.settings.pacing.pause(500ms);
    }
    return false;
}

void mark_backend_ready(BrandApp& app, std::uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ui/";
    change_status(app, [&](SplashStatus& s) {
        if (s.phase == "blocked") {
            s.can_continue = false;
            return;
        }
        s.backend_url = url;
        s.can_continue = true;
        // Until the engine side sets ollama_done, the phase is left as it is.
        if (s.ollama_done) {
            s.phase = "ready";
            // An engine failure stays on screen.
            if (ascii_lower(s.message).find("no se pudo") == std::string::npos) s.message = "Servicios listos.";
        }
    });
}

}  // namespace orv::brand
