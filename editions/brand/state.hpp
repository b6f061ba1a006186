#pragma once
// Chorvin's application handle: its five managed states, its start-up status
// record (emitted to the page, never written to a file), its one page command
// and its run events.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/app.hpp"
#include "launcher/published.hpp"
#include "launcher/run.hpp"
#include "shell/shell.hpp"
#include "shell/sidecar.hpp"

namespace orv::brand {

struct SplashStatus {
    std::string phase;
    std::string message;
    std::int32_t percent = -1;
    std::optional<std::string> backend_url;
    bool can_continue = false;
    bool ollama_done = false;

    bool operator==(const SplashStatus&) const = default;
};

// "starting", "Iniciando servicios…", -1, no URL, both flags false.
SplashStatus initial_status();
// Keys in the order phase, message, percent, backend_url, can_continue,
// ollama_done; backend_url null when absent.
nlohmann::ordered_json status_json(const SplashStatus& status);
std::string status_to_json(const SplashStatus& status);

// The engine this run answers for: one it started, or one an earlier run
// started and this run took over through ollama/owned.pid.
struct OwnedOllama {
    enum class Kind { Child, Adopted };
    Kind kind = Kind::Child;
    pid_t pid = 0;
    // Adopted: when owned.pid was written naming it. A process that started
    // later is another program that was given the same pid.
    std::chrono::system_clock::time_point written{};
};

struct BrandApp {
    BrandApp(shell::Shell& s, launcher::ProductRun r);

    shell::Shell& shell;
    const launcher::ProductRun run;

    // The managed states, in their registration order.
    launcher::Managed<std::unique_ptr<shell::SidecarChild>> backend;
    launcher::Managed<std::optional<OwnedOllama>> ollama;
    std::atomic<bool> shutdown{false};
    launcher::Managed<std::chrono::steady_clock::time_point> bootstrap_started;
    launcher::Published<SplashStatus> status;
    // Registered by the setup hook.
    launcher::PortSlot backend_port;

    // The download step's curl, tar and zstd while they run (unreaped):
    // shutdown kills them so that none outlives the launcher.
    launcher::Managed<std::set<pid_t>> tools;

    // Worker threads and output tasks of this run still running.
    std::atomic<int> tasks_running{0};
};

bool shutdown_begun(const BrandApp& app);

// The one path of a status change: lock, change, copy, release, emit
// "status". Nothing is written to a file and nothing is logged. Returns the
// emitted copy.
SplashStatus change_status(BrandApp& app, const std::function<void(SplashStatus&)>& change);
// A step of the start-up: phase, message and percent change, the rest stays.
SplashStatus publish_step(BrandApp& app, const std::string& phase, const std::string& message, int percent);
// The machine is below the memory minimum: "blocked" with `text`, nothing to
// continue to and no engine.
SplashStatus publish_blocked(BrandApp& app, const std::string& text);
// When the run found its data folder unusable: "warning" with those words.
void publish_data_folder_problem(BrandApp& app);
// A copy of the held record; emits nothing.
SplashStatus current_status(BrandApp& app);

// Answers "current_status"; false for any other name (the shell rejects it).
bool handle_command(BrandApp& app, shell::Command& command);

// Exit and exit requests stop the services; a close of the window "main" is
// always refused, and from 2 whole seconds after setup began it also stops
// the services and ends the application with 0.
void handle_run_event(BrandApp& app, const shell::RunEvent& event);

// The shell hooks that run `app`.
shell::Hooks hooks_for(BrandApp& app);

// Builds Chorvin's state on `shell` for `run` (kept until the process ends)
// and gives its hooks.
shell::Hooks compose(shell::Shell& shell, launcher::ProductRun run);

// Runs `body` on a plain thread of its own, never joined, counted in
// tasks_running while it runs. A thread that cannot be made is fatal.
void start_counted_thread(BrandApp& app, std::function<void()> body);

}  // namespace orv::brand
