/*
 * Chooses the engine's port and starts a run. The default port is probed first, with fallbacks to
 * a spare or system-given port. Then the port is registered, the profile written, a blocked status
 * published on low memory, and the backend sidecar started with the engine's address unless one
 * already runs. Last come three workers, and the bootstrap worker receives the chosen port and
 * whether an engine already answered there.
 */
#include "editions/expenses/setup.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "engine/detect.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/probes.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"
#include "platform/local_ports.hpp"

namespace orv::expenses {
namespace {

using namespace std::chrono_literals;
using launcher::log_line;

// True only when an Ollama API answers at that loopback port.
bool engine_answers(std::uint16_t port) { return engine::ollama_api_ok(launcher::EngineEndpoint{port}); }

}  // namespace

EnginePortChoice choose_engine_port(const platform::Pacing& pacing) {
    const std::uint16_t standard = launcher::kDefaultEnginePort;
    if (engine_answers(standard)) return {standard, true};
    // A refused connection means nothing holds the port, so the engine can take the default port
    // itself.
    if (platform::loopback_connection_refused(standard)) return {standard, false};
    // Something accepts connections there: an engine that is still starting
    // gets a few seconds to answer.
    for (int attempt = 0; attempt < 6; ++attempt) {
        pacing.pause(500ms);
        if (engine_answers(standard)) return {standard, true};
    }
    // The counter is uint32_t so the bound check cannot wrap the way a uint16_t counter would at
    // 65535.
    for (std::uint32_t p = kFirstSpareEnginePort; p <= kLastSpareEnginePort; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        if (platform::try_listen_loopback(port)) return {port, false};
    }
    // Port 0 lets the system pick, and the optional holds the port it gave.
    if (auto system = platform::try_listen_loopback(0)) return {*system, false};
    // The first spare port is the last resort even though listening on it just failed.
    return {kFirstSpareEnginePort, false};
}

void setup_app(launcher::App& app, const EngineBootstrap& bootstrap) {
    const launcher::ProductRun& run = app.run;
    launcher::reset_run_state(app);
    launcher::publish_data_folder_problem(app);
    launcher::kill_backend_child(app, std::nullopt);
    const std::uint16_t backend_port = launcher::register_backend_port(app);

    const EnginePortChoice choice = choose_engine_port(run.settings.pacing);
    app.engine_port.register_port(choice.port);
    const launcher::EngineEndpoint engine{choice.port};
    log_line(run, "Ollama HTTP " + engine.url() + " (ya saludable=" + (choice.healthy ? "true" : "false") + ")");

    const std::string data_dir = launcher::app_data_dir(run);
    const bool backend_running = launcher::backend_already_started(app);

    const launcher::ActiveProfile profile = launcher::choose_profile(run);
    log_line(run, "sidecar env OLLAMA_URL=" + engine.url() + " OLLAMA_MODEL=" + profile.model + " OLLAMA_PROFILE=" +
                      profile.id + " (agentes deben usar este si su modelo no esta)");
    launcher::write_active_profile(run, profile, false);

    // On a blocked machine only the status changes, and the backend and workers below still start.
    if (launcher::access_level(run, launcher::total_ram_gb(run)) == "block") {
        const double ram = launcher::total_ram_gb(run);
        log_line(run, launcher::blocked_text(ram));
        launcher::publish_blocked(app, ram);
    }

    if (!backend_running) {
        // The engine's address and the profile; no models folder.
        auto env =
            launcher::backend_environment(backend_port, data_dir, engine, std::nullopt, profile.model, profile.id);
        // A Stopped start ends setup here, with no workers launched.
        if (launcher::start_backend_sidecar(app, backend_port, std::move(env)) == launcher::SidecarStart::Stopped)
            return;
    }

    // Copied to locals so the bootstrap lambda captures plain values instead of referring to
    // choice, which ends with setup_app.
    const std::uint16_t engine_port = choice.port;
    const bool healthy = choice.healthy;
    launcher::start_workers(app, {
                                     [&app, backend_port] { launcher::health_watch_thread(app, backend_port); },
                                     [&app, bootstrap, engine_port, backend_port, healthy] {
                                         bootstrap(app, engine_port, backend_port, healthy);
                                     },
                                     [&app, backend_port] { launcher::ui_ready_watch_thread(app, backend_port); },
                                 });
}

}  // namespace orv::expenses
