/*
 * Runs the launcher's setup hook in order. It resets the run state and publishes any data-folder
 * problem. It stops a leftover backend, picks and registers a port, and writes the chosen profile.
 * It publishes a blocked status when the RAM access level is "block". Then it starts the backend
 * sidecar with its environment and finally each composition worker. The slot app.backend is
 * guarded by its lock, and start_backend_sidecar checks shutdown_begun under that lock, so a
 * backend that arrives after shutdown began is stopped rather than stored. Worker threads and
 * async tasks are wrapped by counted, which tallies them in app.tasks_running.
 */
#include "launcher/setup.hpp"

#include <thread>

#include "core/utf8_text.hpp"
#include "launcher/config.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/sidecar_pump.hpp"
#include "launcher/status.hpp"
#include "platform/local_ports.hpp"

namespace orv::launcher {
namespace {

// Runs `body`, counted in `app.tasks_running` while it runs.
std::function<void()> counted(App& app, std::function<void()> body) {
    // The count rises as soon as the wrapper is built, before any thread runs it. It falls only
    // after the body returns, on whichever thread ran it.
    ++app.tasks_running;
    // app is captured by reference, so the App must outlive every wrapped body.
    return [&app, body = std::move(body)] {
        body();
        --app.tasks_running;
    };
}

void set_warning(App& app, const std::string& text) {
    change_status(app, [&](DesktopStatus& s) {
        s.phase = "warning";
        s.message = text;
        // The same text goes into both message and backendError.
        s.backendError = text;
    });
}

// Registers and stops a child the hook must not keep; the slot's lock is held
// by the caller and released here before the stop.
void stop_unwanted(App& app, std::unique_lock<std::mutex>& slot, std::unique_ptr<shell::SidecarChild> child,
                   std::uint16_t port) {
    // The stop is registered while the slot lock is still held. The lock is then released, so
    // kill_backend_process runs without it.
    add_pending_stop(app, {kBackendStopName, child->pid(), port});
    slot.unlock();
    kill_backend_process(app, std::move(child), port);
}

}  // namespace

void reset_run_state(App& app) {
    {
        std::lock_guard g(app.bootstrap_started.lock);
        // The time comes from app.run.now(), the same clock that early_close_refused compares
        // against.
        app.bootstrap_started.value = app.run.now();
    }
    {
        std::lock_guard g(app.navigated.lock);
        app.navigated.value = false;
    }
    write_status_file(app.run, initial_status());
}

std::uint16_t choose_backend_port(const std::vector<std::uint16_t>& candidates) {
    for (std::uint16_t p : candidates)
        if (platform::try_listen_loopback(p)) return p;
    // Port 0 asks the system for any free loopback port. If even that fails, a busy first
    // candidate is returned, or 7860 when the list is empty.
    if (auto system = platform::try_listen_loopback(0)) return *system;
    return candidates.empty() ? 7860 : candidates.front();
}

std::uint16_t register_backend_port(App& app) {
    const std::uint16_t port = choose_backend_port(app.run.settings.backend_port_candidates);
    app.backend_port.register_port(port);
    log_line(app.run, "Puerto backend elegido: " + std::to_string(port));
    return port;
}

std::string blocked_text(double ram_gb) {
    return "Este equipo no cumple el mínimo. Se midieron " + format_gb(ram_gb) +
           " GB de RAM y se necesitan al menos 8 GB.";
}

void publish_blocked(App& app, double ram_gb) {
    const std::string text = blocked_text(ram_gb);
    change_status(app, [&](DesktopStatus& s) {
        s.phase = "blocked";
        s.message = text;
        // A percent of -1, with continuing disabled, marks the blocked state.
        s.percent = -1;
        s.canContinue = false;
        s.ollamaDone = false;
    });
}

void publish_data_folder_problem(App& app) {
    // Nothing is published when the run recorded no data-folder problem.
    if (!app.run.data_folder_problem) return;
    const std::string text = *app.run.data_folder_problem;
    change_status(app, [&](DesktopStatus& s) {
        s.phase = "warning";
        s.message = text;
    });
}

platform::EnvPairs backend_environment(std::uint16_t port, const std::string& data_dir,
                                       const EngineEndpoint& engine, const std::optional<std::string>& models_dir,
                                       const std::string& model, const std::string& profile_id) {
    // Paths are converted lossily to UTF-8 before they go into the environment.
    platform::EnvPairs env{
        {"PORT", std::to_string(port)},
        {"DATA_DIR", utf8_lossy(data_dir)},
        {kLauncherMarkerVariable, "1"},
        {"PYTHONIOENCODING", "utf-8"},
        {"OLLAMA_URL", engine.url()},
        {"OLLAMA_HOST", engine.host()},
    };
    // OLLAMA_MODELS is added only when a models folder is known. The model and profile always
    // follow.
    if (models_dir) env.emplace_back("OLLAMA_MODELS", utf8_lossy(*models_dir));
    env.emplace_back("OLLAMA_MODEL", model);
    env.emplace_back("OLLAMA_PROFILE", profile_id);
    return env;
}

bool backend_already_started(App& app) {
    bool already;
    {
        std::lock_guard g(app.backend.lock);
        // Only checks whether the slot holds a backend; it starts nothing.
        already = app.backend.value != nullptr;
    }
    if (already) log_line(app.run, "WARN: sidecar ya registrado; omitiendo segundo spawn");
    return already;
}

SidecarStart start_backend_sidecar(App& app, std::uint16_t port, platform::EnvPairs env) {
    auto command = shell::sidecar_command("backend", app.run.settings.sidecar_dir);
    if (!command) {
        log_line(app.run, "sidecar missing: " + command.error());
        set_warning(app, "Backend no encontrado en el instalador: " + command.error());
        return SidecarStart::Missing;
    }
    command->env = std::move(env);

    auto started = shell::spawn_sidecar(command.value());
    if (!started) {
        log_line(app.run, "spawn error: " + started.error());
        set_warning(app, "No se pudo iniciar el servidor: " + started.error());
        return SidecarStart::Failed;
    }

    std::unique_ptr<shell::SidecarChild> child = std::move(started->child);
    std::shared_ptr<shell::SidecarChannel> events = std::move(started->events);
    std::unique_lock slot(app.backend.lock);
    // Shutdown has already begun, so the new child is stopped at once and never stored.
    if (shutdown_begun(app)) {
        stop_unwanted(app, slot, std::move(child), port);
        return SidecarStart::Stopped;
    }
    // A backend stored meanwhile is stopped and given the same port as the new one.
    if (std::unique_ptr<shell::SidecarChild> older = std::move(app.backend.value)) {
        log_line(app.run, "WARN: sidecar slot ocupado; matando instancia duplicada");
        stop_unwanted(app, slot, std::move(older), port);
        // stop_unwanted released the lock, so it is taken again, and shutdown is checked again
        // because it may have begun in between.
        slot.lock();
        if (shutdown_begun(app)) {
            stop_unwanted(app, slot, std::move(child), port);
            return SidecarStart::Stopped;
        }
    }
    app.backend.value = std::move(child);
    // The pump task starts while the lock is still held. It owns a shared_ptr to the channel,
    // which keeps the channel alive for it.
    spawn_counted_async(app, [&app, events, port] { pump_sidecar_events(app, events, port); });
    slot.unlock();
    return SidecarStart::Started;
}

void start_workers(App& app, std::vector<std::function<void()>> bodies) {
    // Each thread is detached and never joined. Only tasks_running tracks it.
    for (auto& body : bodies) std::thread(counted(app, std::move(body))).detach();
}

void spawn_counted_async(App& app, std::function<void()> body) { app.shell.spawn_async(counted(app, std::move(body))); }

void setup_app(App& app) {
    reset_run_state(app);
    publish_data_folder_problem(app);
    // No port is given here, so any child left from an earlier setup is stopped first.
    kill_backend_child(app, std::nullopt);

    const std::uint16_t port = register_backend_port(app);
    const std::string data_dir = app_data_dir(app.run);
    const std::string models = models_dir(app.run);

    ActiveProfile profile = choose_profile(app.run);
    write_active_profile(app.run, profile);

    if (access_level(app.run, total_ram_gb(app.run)) == "block") publish_blocked(app, total_ram_gb(app.run));

    // A default-constructed endpoint supplies both the URL that is logged and the backend's engine
    // variables.
    const EngineEndpoint engine;
    log_line(app.run, "sidecar env OLLAMA_URL=" + engine.url() + " OLLAMA_MODEL=" + profile.model +
                          " OLLAMA_PROFILE=" + profile.id);

    if (!backend_already_started(app)) {
        auto env = backend_environment(port, data_dir, engine, models, profile.model, profile.id);
        // Only Stopped ends the setup. Missing and Failed leave a warning status, and the workers
        // still start.
        if (start_backend_sidecar(app, port, std::move(env)) == SidecarStart::Stopped) return;
    }

    std::vector<std::function<void()>> bodies;
    // Each body copies its worker and the port, so it does not depend on this loop.
    for (const auto& worker : app.ops.workers) bodies.push_back([&app, worker, port] { worker(app, port); });
    start_workers(app, std::move(bodies));
}

}  // namespace orv::launcher
