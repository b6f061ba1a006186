/*
 * Starts the portable engine in a process group of its own, records its pid in app.ollama and in
 * ollama/owned.pid, waits for its API and stops it again. register_owned_ollama and
 * stop_owned_engine meet at the slot's lock and the shutdown flag: an engine whose registration
 * comes after shutdown has begun is stopped right there instead of being recorded.
 */
#include "editions/expenses/engine_start.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "engine/detect.hpp"
#include "engine/stop.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"

namespace orv::expenses {

Result<platform::Child> spawn_ollama_serve(const std::string& executable, std::uint16_t port,
                                           const std::string& models_dir) {
    platform::create_dir_all(models_dir);
    platform::SpawnOptions o;
    o.argv = {executable, "serve"};
    // OLLAMA_HOST binds the engine to this run's port; OLLAMA_MODELS points it at the folder
    // created above.
    o.extra_env = {{"OLLAMA_HOST", launcher::EngineEndpoint{port}.host()}, {"OLLAMA_MODELS", models_dir}};
    o.null_stdio = true;
    o.cwd = std::filesystem::path(executable).parent_path().string();
    o.new_process_group = true;
    return platform::spawn_process(o);
}

bool register_owned_ollama(launcher::App& app, pid_t pid, std::uint16_t port) {
    Status written = success();
    {
        // The shutdown check and the recording happen under the slot's lock, so shutdown cannot
        // take the slot between them.
        std::unique_lock slot(app.ollama.lock);
        if (launcher::shutdown_begun(app)) {
            // Shutdown has already emptied the slot: this engine is stopped here.
            launcher::add_pending_stop(app, {launcher::kEngineStopName, pid, port, true});
            // The stop itself runs after the slot's lock is released.
            slot.unlock();
            kill_ollama_child(app, launcher::EngineProcess{pid}, port);
            return false;
        }
        app.ollama.value = launcher::EngineProcess{pid};
        platform::create_dir_all(launcher::ollama_dir(app.run));
        // The file is written only once the slot holds the pid; a write failure is logged below
        // but does not undo the recording.
        written = platform::replace_file(launcher::owned_pid_path(app.run), std::to_string(pid));
    }
    // The engine stays recorded in memory and is stopped at exit all the same.
    if (!written) launcher::log_line(app.run, written.error());
    launcher::log_line(app.run, "Ollama portable iniciado por esta instancia (pid=" + std::to_string(pid) + ")");
    return true;
}

bool wait_ollama_api(launcher::App& app, pid_t pid, std::uint16_t port) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (launcher::shutdown_begun(app)) return false;  // shutdown stops the engine
        if (platform::child_ended(pid)) {
            bool ours;
            {
                std::lock_guard g(app.ollama.lock);
                // The slot is cleared only if it still holds this pid; otherwise shutdown's stop
                // reaps it and owned.pid is left alone.
                ours = app.ollama.value && app.ollama.value->pid == pid;
                if (ours) app.ollama.value.reset();
            }
            // Shutdown has taken it to stop it otherwise; its stop reaps it.
            if (!ours) return false;
            ::unlink(launcher::owned_pid_path(app.run).c_str());
            launcher::log_line(app.run, "Ollama portable termino por su cuenta: " +
                                            platform::describe_exit(platform::wait_child(pid)));
            return false;
        }
        // 60 attempts with a 500 ms pause after each miss give the engine roughly 30 s to answer.
        if (engine::ollama_api_ok(launcher::EngineEndpoint{port})) return true;
        app.run.settings.pacing.pause(std::chrono::milliseconds(500));
    }
    return false;
}

void kill_ollama_child(launcher::App& app, launcher::EngineProcess engine, std::optional<std::uint16_t> port) {
    engine::stop_engine_process(app, engine, port, true,
                                "kill_ollama_child: terminando Ollama iniciado por esta app (pid=" +
                                    std::to_string(engine.pid) + ")");
}

void stop_owned_engine(launcher::App& app) {
    // The port may not be set yet; the engine is stopped with whatever take_engine hands back for
    // it.
    const std::optional<std::uint16_t> port = app.engine_port.try_get();
    if (auto engine = launcher::take_engine(app, port, true)) kill_ollama_child(app, *engine, port);
}

}  // namespace orv::expenses
