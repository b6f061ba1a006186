#pragma once
// The setup hook and its pieces, which an edition's own setup hook reuses.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app.hpp"
#include "launcher/engine_endpoint.hpp"
#include "platform/env.hpp"

namespace orv::launcher {

// Tells the backend that the launcher started it.
inline constexpr const char* kLauncherMarkerVariable = "ORVANTA_DESKTOP";

// Tallyra's setup hook: the pieces below in their order, then the
// composition's workers.
void setup_app(App& app);

// A fresh start: `app.bootstrap_started` is now, `app.navigated` false, and the
// initial record is written to the status file alone (no event; `app.status`
// unchanged).
void reset_run_state(App& app);

// The first candidate that can be listened on, else a system-given port, else
// the first candidate (7860 when there is none).
std::uint16_t choose_backend_port(const std::vector<std::uint16_t>& candidates);
// Chooses the backend port among the run's candidates, registers it in
// `app.backend_port` and logs "Puerto backend elegido: {}".
std::uint16_t register_backend_port(App& app);

// "Este equipo no cumple el mínimo. Se midieron {:.1} GB de RAM y se necesitan
// al menos 8 GB." The text names 8 GB whatever the configured threshold is.
std::string blocked_text(double ram_gb);
// One status change to "blocked" with that text; the URL and error stay.
void publish_blocked(App& app, double ram_gb);

// When the run found its data folder unusable: one status change to
// "warning" with those words (the page shows them; no file is needed).
void publish_data_folder_problem(App& app);

// The backend's environment, in the order it is set. `models_dir` is left out
// when absent.
platform::EnvPairs backend_environment(std::uint16_t port, const std::string& data_dir,
                                       const EngineEndpoint& engine, const std::optional<std::string>& models_dir,
                                       const std::string& model, const std::string& profile_id);

// True (and "WARN: sidecar ya registrado; omitiendo segundo spawn" logged)
// when `app.backend` already holds a backend.
bool backend_already_started(App& app);

enum class SidecarStart {
    Started,  // in `app.backend`, its output task running
    Missing,  // the command could not be made: logged, warning status
    Failed,   // the process could not be started: logged, warning status
    Stopped,  // shutdown began meanwhile: the new backend was stopped at once
};
// Starts the sidecar "backend" with `env`, stores it and hands its output task
// to the shell; a backend stored meanwhile is stopped first.
SidecarStart start_backend_sidecar(App& app, std::uint16_t port, platform::EnvPairs env);

// Starts each body on a plain thread of its own, never joined, counted in
// App::tasks_running while it runs. A thread that cannot be created is fatal.
void start_workers(App& app, std::vector<std::function<void()>> bodies);
// Runs `body` on the shell's asynchronous runtime, counted the same way.
void spawn_counted_async(App& app, std::function<void()> body);

}  // namespace orv::launcher
