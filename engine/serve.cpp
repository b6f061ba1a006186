#include "engine/serve.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/pacing.hpp"
#include "platform/process.hpp"

namespace orv::engine {
namespace {

using launcher::DesktopStatus;
using launcher::log_line;

void publish_ollama(launcher::App& app, const std::string& message) {
    launcher::change_status(app, [&](DesktopStatus& s) {
        s.phase = "ollama";
        s.message = message;
        s.percent = -1;
    });
}

// An engine spawned after shutdown has already emptied the slot would outlive
// the launcher. Shutdown sets its flag before it locks the slot, so when the
// flag still reads false after the child was stored, shutdown's own stop will
// find it; otherwise the engine is stopped here the same way.
bool stop_if_shutdown_begun(launcher::App& app) {
    if (!launcher::shutdown_begun(app)) return false;
    app.ops.stop_engine(app);
    return true;
}

// The engine we started has ended by itself (it could not take the port,
// for one): its exit status, once it is out of the slot and reaped. None
// while it runs, and when shutdown has already taken it to stop it.
std::optional<int> ended_by_itself(launcher::App& app, pid_t pid) {
    if (!platform::child_ended(pid)) return std::nullopt;
    {
        std::lock_guard g(app.ollama.lock);
        if (!app.ollama.value || app.ollama.value->pid != pid) return std::nullopt;
        app.ollama.value.reset();
    }
    return platform::wait_child(pid);
}

// The executable of the portable copy in the runtime folder, once an
// unpacking cut short has been cleared away: that copy is never run.
std::optional<std::string> finished_copy_binary(launcher::App& app) {
    const std::string runtime = launcher::runtime_dir(app.run);
    if (!clear_unfinished_copy(app.run, own_folder_place(runtime))) return std::nullopt;
    return find_ollama_binary(runtime);
}

}  // namespace

bool start_ollama_serve(launcher::App& app, const launcher::EngineEndpoint& engine,
                        const std::optional<std::string>& executable, const std::string& message) {
    publish_ollama(app, message);
    std::string models = launcher::models_dir(app.run);
    platform::create_dir_all(models);
    if (executable) {
        std::filesystem::path dir = std::filesystem::path(*executable).parent_path();
        prepend_to_path(dir.string());
        // runtime/bin/ollama: the runtime folder goes first, then bin.
        if (dir.filename() == "bin") prepend_to_path(dir.parent_path().string());
        platform::create_dir_all(models);
        platform::env_set("OLLAMA_MODELS", models);
        platform::env_set("OLLAMA_HOST", engine.host());
    }

    platform::SpawnOptions o;
    o.argv = {executable.value_or("ollama"), "serve"};
    o.extra_env = {{"OLLAMA_HOST", engine.host()}, {"OLLAMA_MODELS", models}};
    o.service = true;
    o.new_process_group = true;
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    if (!child.ok()) {
        log_line(app.run, "No se pudo iniciar ollama serve: " + child.error());
        return false;
    }
    pid_t pid = child.value().pid;
    {
        std::lock_guard g(app.ollama.lock);
        app.ollama.value = launcher::EngineProcess{pid};
    }
    log_line(app.run, "Ollama iniciado por " + app.run.config.productName + " (pid " + std::to_string(pid) +
                          "); se detendra al cerrar la app");
    if (stop_if_shutdown_begun(app)) return false;

    for (int attempt = 0; attempt < 40; ++attempt) {
        if (launcher::shutdown_begun(app)) return false;  // shutdown stops the engine
        // An engine that has ended will never answer: whatever answers the
        // port now is somebody else's.
        if (auto status = ended_by_itself(app, pid)) {
            log_line(app.run, "No se pudo iniciar ollama serve: salio con " + platform::describe_exit(*status));
            return false;
        }
        if (ollama_api_ok(engine)) {
            log_line(app.run, "Ollama HTTP API lista en " + engine.host());
            return true;
        }
        app.run.settings.pacing.pause(std::chrono::milliseconds(500));
    }
    log_line(app.run, "Ollama arranco pero /api/tags no respondio a tiempo");
    return false;
}

void ensure_ollama(launcher::App& app, const launcher::EngineEndpoint& engine) {
    if (ollama_api_ok(engine)) {
        log_line(app.run, "Ollama del sistema ya responde en :" + std::to_string(engine.port) +
                              " (no se detendra al cerrar)");
        publish_ollama(app, "Usando Ollama del sistema (ya en ejecucion).");
        return;
    }

    if (auto path = finished_copy_binary(app)) {
        make_executable(*path);
        if (binary_runs(*path)) {
            log_line(app.run, "Arrancando Ollama portable existente: " + *path);
            start_ollama_serve(app, engine, *path, "Iniciando Ollama portable...");
            return;
        }
    }

    if (binary_runs("ollama")) {
        log_line(app.run, "Arrancando Ollama del PATH (la app lo detendra al cerrar)");
        start_ollama_serve(app, engine, std::nullopt, "Iniciando el servicio de IA...");
        return;
    }

    install_portable_ollama(app, engine);
}

}  // namespace orv::engine
