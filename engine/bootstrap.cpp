/*
 * Runs the engine start-up on a worker thread. It first decides from total memory whether the
 * product may run at all. If it may, it makes the engine available, pulls the active profile's
 * main model and then each extra model while publishing status, and hands over to the launcher's
 * finish step. Shutdown is checked after every step that can take long, and once shutdown has
 * begun the thread returns without publishing more progress and without finishing.
 */
#include "engine/bootstrap.hpp"

#include <string>

#include "engine/detect.hpp"
#include "engine/pull.hpp"
#include "engine/serve.hpp"
#include "launcher/config.hpp"
#include "launcher/probes.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"

namespace orv::engine {
namespace {

using launcher::DesktopStatus;
using launcher::log_line;

// A percent of -1 is the same value the archive download publishes when it knows no percentage.
void publish_downloading(launcher::App& app, const std::string& message) {
    launcher::change_status(app, [&](DesktopStatus& s) {
        s.phase = "downloading";
        s.message = message;
        s.percent = -1;
    });
}

// Only the message and percent change, so the phase stays "downloading" between pulls.
void publish_done(launcher::App& app, const std::string& message) {
    launcher::change_status(app, [&](DesktopStatus& s) {
        s.message = message;
        s.percent = 100;
    });
}

}  // namespace

void bootstrap_thread(launcher::App& app, std::uint16_t backend_port) {
    if (launcher::shutdown_begun(app)) return;
    const launcher::ProductRun& run = app.run;
    const launcher::EngineEndpoint engine;

    double ram = launcher::total_ram_gb(run);
    launcher::ActiveProfile profile = launcher::choose_profile(run);
    // A blocked machine still has its profile written, logged and published as blocked. The thread
    // then returns before the engine is touched and never reaches the finish step.
    if (launcher::access_level(run, ram) == "block") {
        launcher::write_active_profile(run, profile);
        log_line(run, launcher::blocked_text(ram));
        launcher::publish_blocked(app, ram);
        return;
    }

    launcher::change_status(app, [](DesktopStatus& s) {
        s.phase = "ollama";
        s.message = "Verificando el motor de IA (Ollama)...";
        s.percent = -1;
    });
    log_line(run, "== " + run.config.productName + ": bootstrap Ollama portable (sin MSI, sin reinicio) ==");

    ensure_ollama(app, engine);
    if (launcher::shutdown_begun(app)) return;

    // When the API does not answer, no model is pulled, but the finish step below still runs.
    if (!ollama_api_ok(engine)) {
        log_line(run, "Omitiendo pull: API Ollama no disponible");
    } else {
        // Memory is measured anew: the profile may differ from the first choice.
        profile = launcher::choose_profile(run);
        launcher::write_active_profile(run, profile);

        const std::string& m = profile.model;
        publish_downloading(app, "Descargando el modelo " + m + " (solo la primera vez)...");
        // A pull that shutdown broke (it stops the engine) ends the thread:
        // nothing after it may claim that the start-up went on or finished.
        bool pulled = pull_model(app, engine, m);
        if (launcher::shutdown_begun(app)) return;
        if (pulled) {
            log_line(run, "Modelo " + m + " listo en /api/tags; chat debe usar este si el agente pide otro");
            publish_done(app, "Modelo " + m + " listo.");
        }
        log_line(run, "Modelo activo (RAM): " + m + " extras=" + launcher::debug_list(profile.extraModels));

        // Extras are pulled also when the main model failed.
        for (const auto& e : profile.extraModels) {
            publish_downloading(app, "Descargando componente de IA " + e + "...");
            // One extra failing does not stop the next; only shutdown ends the loop.
            pulled = pull_model(app, engine, e);
            if (launcher::shutdown_begun(app)) return;
            if (pulled) {
                log_line(run, "Modelo adicional '" + e + "' listo.");
                publish_done(app, "Componente " + e + " listo.");
            }
        }
    }
    // The finish step must not run once shutdown has begun, so shutdown is checked again right
    // before it.
    if (launcher::shutdown_begun(app)) return;
    log_line(run, "bootstrap Ollama terminado; la app continua sin reiniciar");
    log_line(run, "== finish_ollama_bootstrap (post extra_models del perfil)");
    launcher::finish_ollama_bootstrap(app, backend_port);
}

}  // namespace orv::engine
