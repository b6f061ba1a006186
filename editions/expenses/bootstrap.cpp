/*
 * Runs the engine side of Pennaro's start-up on a worker thread: a memory check, then an engine
 * already answering, a copy left by an earlier run or a freshly downloaded one (started and
 * recorded as this run's own), then the profile's main and extra models, and last the launcher's
 * finish step. Progress goes through set_status, which logs each message and changes the shared
 * status record. Engine failures go through end_with_failure, which leaves the engine work marked
 * not done. Shutdown is checked before and after each long step, so the thread returns silently
 * once it has begun.
 */
#include "editions/expenses/bootstrap.hpp"

#include <optional>

#include "editions/expenses/engine_start.hpp"
#include "editions/expenses/models.hpp"
#include "editions/expenses/portable.hpp"
#include "editions/expenses/unpack.hpp"
#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/probes.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"

namespace orv::expenses {
namespace {

using launcher::log_line;

// The failure ending: the log text, the warning, then mark_ollama_failed.
void end_with_failure(launcher::App& app, std::uint16_t backend_port, const std::string& log_text,
                      const std::string& status_text) {
    // The order matters: set_status makes status_text the current message, which
    // mark_ollama_failed then copies into backendError.
    log_line(app.run, log_text);
    set_status(app, "warning", -1, status_text);
    mark_ollama_failed(app, backend_port);
}

// The executable of a copy unpacked by an earlier run, once an unpacking cut
// short has been cleared away: that copy is never started.
std::optional<std::string> finished_copy_binary(launcher::App& app, const std::string& data_dir) {
    // A leftover that cannot be cleared means no earlier copy is used, and the caller goes on to
    // download a fresh one.
    if (!engine::clear_unfinished_copy(app.run, engine::beside_launcher_files(launcher::ollama_dir(app.run))))
        return std::nullopt;
    return find_ollama_binary(data_dir);
}

}  // namespace

void set_status(launcher::App& app, const std::string& phase, int percent, const std::string& message) {
    log_line(app.run, message);
    // Phase, percent and message change in one status change; the other fields keep their values.
    launcher::change_status(app, [&](launcher::DesktopStatus& s) {
        s.phase = phase;
        s.percent = percent;
        s.message = message;
    });
}

void mark_ollama_failed(launcher::App& app, std::uint16_t backend_port) {
    launcher::try_mark_backend_ready(app, backend_port);
    launcher::change_status(app, [](launcher::DesktopStatus& s) {
        s.ollamaDone = false;
        // -1 replaces any 100 left by a model step, so a failure never reads as a finished bar.
        s.percent = -1;
        s.phase = "warning";
        // This is the text set just before by end_with_failure, for example "No se pudo iniciar
        // Ollama. Revise logs/ollama.log.".
        s.backendError = s.message;
    });
    log_line(app.run, "ollama_done=false; el fallo no se publica como 100%");
}

void bootstrap_thread(launcher::App& app, std::uint16_t engine_port, std::uint16_t backend_port, bool engine_healthy) {
    // Nothing is published or logged when shutdown began before this thread got to run.
    if (launcher::shutdown_begun(app)) return;
    const launcher::ProductRun& run = app.run;

    const double ram = launcher::total_ram_gb(run);
    // A blocked machine gets no engine, no models and no finish step; only the profile file and
    // the blocked status are written.
    if (launcher::access_level(run, ram) == "block") {
        launcher::write_active_profile(run, launcher::choose_profile(run), false);
        log_line(run, launcher::blocked_text(ram));
        launcher::publish_blocked(app, ram);
        return;
    }

    set_status(app, "ollama", -1, "Verificando el motor de IA (Ollama)...");
    const std::string data_dir = launcher::app_data_dir(run);
    const launcher::EngineEndpoint engine{engine_port};

    // The engine was found answering by the caller; no pid is put in app.ollama or owned.pid for
    // it.
    if (engine_healthy) {
        log_line(run, "Usando Ollama ya en marcha en " + engine.url() + " (no se registra PID propio)");
    } else {
        std::optional<std::string> executable = finished_copy_binary(app, data_dir);
        if (!executable) {
            // An error on failure, an empty optional when shutdown stopped the download, otherwise
            // the unpacked executable's path.
            auto installed = install_portable_engine(app, data_dir);
            if (!installed) {
                end_with_failure(app, backend_port, "Ollama portable no disponible: " + installed.error(),
                                 "No se pudo descargar Ollama. Revise logs/ollama.log.");
                return;
            }
            if (!installed.value()) return;  // shutdown stopped the download
            executable = installed.value();
        }

        if (launcher::shutdown_begun(app)) return;
        // An engine answering on the port by now is used as it is, so no second one is spawned
        // onto a taken port.
        if (engine::ollama_api_ok(engine)) {
            log_line(run, "Ollama respondio en el puerto elegido antes de spawn; no se toma PID");
        } else {
            set_status(app, "start", -1, "Iniciando el servicio de IA...");
            auto child = spawn_ollama_serve(*executable, engine_port, launcher::models_dir(run));
            if (!child) {
                end_with_failure(app, backend_port, "No se pudo iniciar Ollama portable: " + child.error(),
                                 "No se pudo iniciar Ollama. Revise logs/ollama.log.");
                return;
            }
            // False only when shutdown had begun; the registration has then stopped the child
            // itself.
            if (!register_owned_ollama(app, child->pid, engine_port)) return;
            // False on shutdown, when the child ended by itself, or after 60 unanswered probes
            // (about 30 s of pauses).
            if (!wait_ollama_api(app, child->pid, engine_port)) {
                if (launcher::shutdown_begun(app)) return;
                // The engine stays recorded and running: shutdown stops it.
                end_with_failure(app, backend_port, "Ollama portable no respondio a /api/tags",
                                 "Ollama no respondio a tiempo. Revise logs/ollama.log.");
                return;
            }
            log_line(run, "Ollama portable listo en " + engine.url());
        }
    }

    if (launcher::shutdown_begun(app)) return;
    // This final probe covers every path above, the reused engine included.
    if (!engine::ollama_api_ok(engine)) {
        end_with_failure(app, backend_port, "API de Ollama no saludable; se omite pull",
                         "Ollama no esta disponible. Revise logs/ollama.log.");
        return;
    }
    // Memory is measured anew: the profile may differ from the setup's.
    const launcher::ActiveProfile profile = launcher::choose_profile(run);
    // ensure_model never retries; a main model that is not available still lets the extras and the
    // finish step run.
    const bool main_model = ensure_model(app, engine_port, profile.model);
    if (launcher::shutdown_begun(app)) return;
    if (main_model) {
        // The active profile is written only for a main model that is available.
        launcher::write_active_profile(run, profile, false);
        log_line(run, "Modelo " + profile.model + " listo (perfil " + profile.label +
                          "); chat debe usar este si el agente pide otro");
    }
    // Extras are made available also when the main model was not.
    for (const auto& extra : profile.extraModels) {
        if (launcher::shutdown_begun(app)) return;
        const bool available = ensure_model(app, engine_port, extra);
        if (launcher::shutdown_begun(app)) return;
        if (available) {
            log_line(run, "Modelo adicional '" + extra + "' listo.");
            // Each extra that is ready publishes "downloading" at 100.
            set_status(app, "downloading", 100, "Componente " + extra + " listo.");
        }
    }
    log_line(run, "extra_models terminado; entrando a finish_ollama_bootstrap");
    log_line(run, "== finish_ollama_bootstrap (post extra_models)");
    // Reached whether or not the main model became available.
    launcher::finish_ollama_bootstrap(app, backend_port);
}

}  // namespace orv::expenses
