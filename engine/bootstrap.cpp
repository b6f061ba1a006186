#include "engine/bootstrap.hpp"

#include <string>

#include "engine/detect.hpp"
#include "engine/publish.hpp"
#include "engine/pull.hpp"
#include "engine/serve.hpp"
#include "launcher/config.hpp"
#include "launcher/probes.hpp"
#include "launcher/status.hpp"

namespace orv::engine {
namespace {

using launcher::DesktopStatus;
using launcher::log_line;

void publish_downloading(launcher::App& app, const std::string& message) {
    publish_status(app, [&](DesktopStatus& s) {
        s.phase = "downloading";
        s.message = message;
        s.percent = -1;
    });
}

void publish_done(launcher::App& app, const std::string& message) {
    publish_status(app, [&](DesktopStatus& s) {
        s.message = message;
        s.percent = 100;
    });
}

}  // namespace

void bootstrap_thread(launcher::App& app, std::uint16_t backend_port) {
    if (launcher::shutdown_begun(app)) return;

    double ram = launcher::total_ram_gb();
    launcher::ActiveProfile profile = launcher::choose_profile();
    if (launcher::access_level(ram) == "block") {
        launcher::write_active_profile(profile);
        // The text names 8 GB whatever the configured threshold is.
        std::string text = "Este equipo no cumple el mínimo. Se midieron " + launcher::format_gb(ram) +
                           " GB de RAM y se necesitan al menos 8 GB.";
        log_line(text);
        publish_status(app, [&](DesktopStatus& s) {
            s.phase = "blocked";
            s.message = text;
            s.percent = -1;
            s.canContinue = false;
            s.ollamaDone = false;
        });
        return;
    }

    publish_status(app, [](DesktopStatus& s) {
        s.phase = "ollama";
        s.message = "Verificando el motor de IA (Ollama)...";
        s.percent = -1;
    });
    log_line("== " + launcher::load_app_config().productName + ": bootstrap Ollama portable (sin MSI, sin reinicio) ==");

    ensure_ollama(app);
    if (launcher::shutdown_begun(app)) return;

    if (!ollama_api_ok()) {
        log_line("Omitiendo pull: API Ollama no disponible");
    } else {
        // Memory is measured anew: the profile may differ from the first choice.
        profile = launcher::choose_profile();
        launcher::write_active_profile(profile);

        const std::string& m = profile.model;
        publish_downloading(app, "Descargando el modelo " + m + " (solo la primera vez)...");
        // A pull that shutdown broke (it stops the engine) ends the thread:
        // nothing after it may claim that the start-up went on or finished.
        bool pulled = pull_model(app, m);
        if (launcher::shutdown_begun(app)) return;
        if (pulled) {
            log_line("Modelo " + m + " listo en /api/tags; chat debe usar este si el agente pide otro");
            publish_done(app, "Modelo " + m + " listo.");
        }
        log_line("Modelo activo (RAM): " + m + " extras=" + launcher::debug_list(profile.extraModels));

        // Extras are pulled also when the main model failed.
        for (const auto& e : profile.extraModels) {
            publish_downloading(app, "Descargando componente de IA " + e + "...");
            pulled = pull_model(app, e);
            if (launcher::shutdown_begun(app)) return;
            if (pulled) {
                log_line("Modelo adicional '" + e + "' listo.");
                publish_done(app, "Componente " + e + " listo.");
            }
        }
    }
    if (launcher::shutdown_begun(app)) return;
    log_line("bootstrap Ollama terminado; la app continua sin reiniciar");
    finish_ollama_bootstrap(app, backend_port);
}

void finish_ollama_bootstrap(launcher::App& app, std::uint16_t backend_port) {
    log_line("== finish_ollama_bootstrap (post extra_models del perfil)");

    bool blocked;
    {
        std::lock_guard g(app.status.lock);
        blocked = app.status.value.phase == "blocked";
    }
    if (blocked) {
        // A blocked phase is final, so it still holds when the change runs.
        publish_status(app, [](DesktopStatus& s) {
            s.canContinue = false;
            s.ollamaDone = false;
        });
        return;
    }

    launcher::try_mark_backend_ready(app, backend_port);
    if (launcher::shutdown_begun(app)) return;

    bool published = publish_status(app, [&](DesktopStatus& s) {
        if (s.phase == "blocked") {
            s.canContinue = false;
            s.ollamaDone = false;
            return;
        }
        s.ollamaDone = true;
        s.backendError.reset();
        if (s.canContinue) {
            s.percent = 100;
            s.phase = "ready";
            s.message = "Abriendo la aplicación...";
            if (!s.backendUrl) s.backendUrl = "http://127.0.0.1:" + std::to_string(backend_port) + "/";
        } else {
            std::string probe;
            {
                // AppStatus is held here: the one nesting the lock order allows.
                std::lock_guard g(app.last_probe.lock);
                probe = app.last_probe.value;
            }
            log_line("UI aun no lista (se sigue esperando, sin mostrar el error): " + probe);
            s.percent = -1;
            s.phase = "loading-ui";
            s.message = "Cargando la aplicación...";
        }
    });
    if (!published) return;
    log_line("ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

}  // namespace orv::engine
