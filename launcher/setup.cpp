#include "launcher/setup.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/bootstrap.hpp"
#include "launcher/config.hpp"
#include "launcher/lifecycle.hpp"
#include "launcher/probes.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/sidecar_pump.hpp"
#include "launcher/status.hpp"
#include "launcher/utf8_text.hpp"
#include "platform/local_ports.hpp"

namespace orv::launcher {
namespace {

std::mutex g_seam_lock;
std::vector<std::uint16_t> g_candidates_override;
std::function<void(App&, std::uint16_t)> g_engine_override;
std::atomic<int> g_tasks_running{0};

// Runs `body`, counted in `g_tasks_running` while it runs.
template <class F>
auto counted(F body) {
    ++g_tasks_running;
    return [body = std::move(body)]() mutable {
        body();
        --g_tasks_running;
    };
}

std::vector<std::uint16_t> candidates_in_use() {
    std::lock_guard g(g_seam_lock);
    return g_candidates_override.empty() ? backend_port_candidates() : g_candidates_override;
}

std::function<void(App&, std::uint16_t)> engine_thread_body() {
    std::lock_guard g(g_seam_lock);
    if (g_engine_override) return g_engine_override;
    return [](App& app, std::uint16_t port) { engine::bootstrap_thread(app, port); };
}

void set_warning(App& app, const std::string& text) {
    change_status(app, [&](DesktopStatus& s) {
        s.phase = "warning";
        s.message = text;
        s.backendError = text;
    });
}

// Registers and stops a child the hook must not keep; the slot's lock is held
// by the caller and released here before the stop.
void stop_unwanted(App& app, std::unique_lock<std::mutex>& slot, std::unique_ptr<shell::SidecarChild> child,
                   std::uint16_t port) {
    add_pending_stop(app, {kBackendStopName, child->pid(), port});
    slot.unlock();
    kill_backend_process(app, std::move(child), port);
}

void start_workers(App& app, std::uint16_t port) {
    std::thread(counted([&app, port] { health_watch_thread(app, port); })).detach();
    std::thread(counted([&app, port, body = engine_thread_body()] { body(app, port); })).detach();
    std::thread(counted([&app, port] { ui_ready_watch_thread(app, port); })).detach();
}

}  // namespace

const std::vector<std::uint16_t>& backend_port_candidates() {
    static const std::vector<std::uint16_t> ports{7860, 7861, 7862, 7863};
    return ports;
}

std::uint16_t choose_backend_port(const std::vector<std::uint16_t>& candidates) {
    for (std::uint16_t p : candidates)
        if (platform::try_listen_loopback(p)) return p;
    if (auto system = platform::try_listen_loopback(0)) return *system;
    return candidates.empty() ? 7860 : candidates.front();
}

platform::EnvPairs backend_environment(std::uint16_t port, const std::string& data_dir,
                                       const std::string& models_dir, const std::string& model,
                                       const std::string& profile_id) {
    return {
        {"PORT", std::to_string(port)},
        {"DATA_DIR", utf8_lossy(data_dir)},
        {kLauncherMarkerVariable, "1"},
        {"PYTHONIOENCODING", "utf-8"},
        {"OLLAMA_URL", "http://127.0.0.1:11434"},
        {"OLLAMA_HOST", "127.0.0.1:11434"},
        {"OLLAMA_MODELS", utf8_lossy(models_dir)},
        {"OLLAMA_MODEL", model},
        {"OLLAMA_PROFILE", profile_id},
    };
}

void set_backend_port_candidates_for_tests(std::vector<std::uint16_t> candidates) {
    std::lock_guard g(g_seam_lock);
    g_candidates_override = std::move(candidates);
}

void set_engine_thread_for_tests(std::function<void(App&, std::uint16_t)> body) {
    std::lock_guard g(g_seam_lock);
    g_engine_override = std::move(body);
}

int lifecycle_tasks_running() { return g_tasks_running.load(); }

void setup_app(App& app) {
    {
        std::lock_guard g(app.bootstrap_started.lock);
        app.bootstrap_started.value = std::chrono::steady_clock::now();
    }
    {
        std::lock_guard g(app.navigated.lock);
        app.navigated.value = false;
    }
    write_status_file(initial_status());
    kill_backend_child(app, std::nullopt);

    const std::uint16_t port = choose_backend_port(candidates_in_use());
    app.backend_port.register_port(port);
    log_line("Puerto backend elegido: " + std::to_string(port));

    const std::string data_dir = app_data_dir();
    const std::string models = models_dir();

    ActiveProfile profile = choose_profile();
    write_active_profile(profile);

    if (access_level(total_ram_gb()) == "block") {
        double ram = total_ram_gb();
        change_status(app, [&](DesktopStatus& s) {
            s.phase = "blocked";
            s.message = "Este equipo no cumple el mínimo. Se midieron " + format_gb(ram) +
                        " GB de RAM y se necesitan al menos 8 GB.";
            s.percent = -1;
            s.canContinue = false;
            s.ollamaDone = false;
        });
    }

    log_line("sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=" + profile.model +
             " OLLAMA_PROFILE=" + profile.id);

    bool already;
    {
        std::lock_guard g(app.backend.lock);
        already = app.backend.value != nullptr;
    }
    if (already) {
        log_line("WARN: sidecar ya registrado; omitiendo segundo spawn");
        start_workers(app, port);
        return;
    }

    auto command = shell::sidecar_command("backend");
    if (!command) {
        log_line("sidecar missing: " + command.error());
        set_warning(app, "Backend no encontrado en el instalador: " + command.error());
        start_workers(app, port);
        return;
    }
    command->env = backend_environment(port, data_dir, models, profile.model, profile.id);

    auto started = shell::spawn_sidecar(command.value());
    if (!started) {
        log_line("spawn error: " + started.error());
        set_warning(app, "No se pudo iniciar el servidor: " + started.error());
        start_workers(app, port);
        return;
    }

    std::unique_ptr<shell::SidecarChild> child = std::move(started->child);
    std::shared_ptr<shell::SidecarChannel> events = std::move(started->events);
    std::unique_lock slot(app.backend.lock);
    if (shutdown_begun(app)) {
        stop_unwanted(app, slot, std::move(child), port);
        return;
    }
    if (std::unique_ptr<shell::SidecarChild> older = std::move(app.backend.value)) {
        log_line("WARN: sidecar slot ocupado; matando instancia duplicada");
        stop_unwanted(app, slot, std::move(older), port);
        slot.lock();
        if (shutdown_begun(app)) {
            stop_unwanted(app, slot, std::move(child), port);
            return;
        }
    }
    app.backend.value = std::move(child);
    app.shell.spawn_async(counted([&app, events, port] { pump_sidecar_events(app, events, port); }));
    slot.unlock();

    start_workers(app, port);
}

}  // namespace orv::launcher
