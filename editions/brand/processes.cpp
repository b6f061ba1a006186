#include "editions/brand/processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>

#include "core/ascii.hpp"
#include "core/utf8_text.hpp"
#include "launcher/close_watch.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
#include "platform/guardian.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/system_info.hpp"

namespace orv::brand {
namespace {

using namespace std::chrono_literals;

bool in_pid_range(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

// kill_pid as a step of a close names it.
std::string kill_pid_step(std::int64_t pid) {
    return "enviando TERM y KILL al proceso " + std::to_string(pid) + " y a su grupo";
}

std::string waiting_for_exit(std::int64_t pid) {
    return "esperando a que el proceso " + std::to_string(pid) + " termine";
}

bool run_kill(const std::vector<std::string>& argv) {
    auto ran = platform::run_command(argv);
    return ran && ran->exit_code == 0;
}

// The tools still running get SIGKILL; each is still unreaped (its waiter
// reaps it under the same lock), so its pid cannot belong to anyone else.
void kill_tools(BrandApp& app) {
    std::lock_guard g(app.tools.lock);
    for (pid_t pid : app.tools.value) ::kill(pid, SIGKILL);
}

void stop_backend(BrandApp& app, std::optional<std::uint16_t> port) {
    std::lock_guard g(app.backend.lock);
    std::unique_ptr<shell::SidecarChild> child = std::move(app.backend.value);
    if (!child) {
        // Nothing of ours can listen on the port any more.
        if (port) free_port(app.run, *port, {});
        return;
    }
    const pid_t pid = child->pid();
    launcher::CloseStep step(app.run, "detener el sidecar backend (PID " + std::to_string(pid) + ")");
    launcher::log_line(app.run, "Deteniendo sidecar backend (PID " + std::to_string(pid) + ").");
    // Descent is read before the stop: once the backend is gone its children
    // are re-parented and look like any other program on the port. Both
    // happen while the child cannot be reaped, so a backend that already
    // ended is never signalled through a pid that may be another's by now.
    std::set<std::int64_t> own;
    child->while_unreaped([&](pid_t live) {
        own = platform::process_descendants(live);
        step.doing(kill_pid_step(live));
        kill_pid(live, app.run.settings.pacing);
    });
    if (port) {
        step.doing("liberando el puerto " + std::to_string(*port));
        free_port(app.run, *port, own);
    }
    (void)child->kill();
    step.doing(waiting_for_exit(pid));
    wait_process_exit(app.run, pid);
}

}  // namespace

void kill_pid(std::int64_t pid, const platform::Pacing& pacing) {
    if (pid <= 1 || !in_pid_range(pid)) return;
    const std::string single = std::to_string(pid);
    if (!launcher::signal_group("-TERM", pid)) (void)run_kill({"kill", "-TERM", single});
    pacing.pause(400ms);
    // Once KILL has reached the group, nothing of it is left for the
    // guardian to stop.
    if (launcher::signal_group("-KILL", pid)) platform::unguard_group(static_cast<pid_t>(pid));
    (void)run_kill({"kill", "-KILL", single});
}

void free_port(const launcher::ProductRun& run, std::uint16_t port, const std::set<std::int64_t>& own) {
    if (own.empty()) return;
    launcher::CloseStep step(run, "liberar el puerto " + std::to_string(port));
    const std::vector<std::string> argv = launcher::listener_query(port);
    step.doing(launcher::waiting_for_command(argv));
    auto out = platform::run_command(argv);
    // A missing lsof is passed over in silence; one that hung is said.
    if (!out) return;
    if (out->overdue) {
        launcher::log_line(run, "free_port: " + platform::overdue_text(argv));
        return;
    }
    for (std::int64_t listener : launcher::parse_listener_pids(utf8_lossy(out->out))) {
        if (!own.count(listener)) {
            launcher::log_line(run, "free_port: el proceso " + std::to_string(listener) + " escucha en el puerto " +
                                        std::to_string(port) + " y no es del backend; no se toca");
            continue;
        }
        // Started by the backend but in a session of its own: a program
        // opened for the user, which has left the run on purpose.
        if (platform::in_another_session(static_cast<pid_t>(listener))) {
            launcher::log_line(run, "free_port: el proceso " + std::to_string(listener) + " escucha en el puerto " +
                                        std::to_string(port) + " en una sesión propia; no se toca");
            continue;
        }
        step.doing(kill_pid_step(listener));
        kill_pid(listener, run.settings.pacing);
    }
}

void wait_process_exit(const launcher::ProductRun& run, std::int64_t pid) {
    for (int check = 0; check < 25; ++check) {
        if (!process_alive(pid)) return;
        run.settings.pacing.pause(100ms);
    }
    launcher::log_line(run, "WARNING: el proceso " + std::to_string(pid) + " sigue vivo tras esperar el cierre");
}

bool process_alive(std::int64_t pid) {
    if (!in_pid_range(pid)) return false;
    return run_kill({"kill", "-0", std::to_string(pid)});
}

namespace {

std::vector<std::string> name_query(std::int64_t pid) { return {"ps", "-p", std::to_string(pid), "-o", "comm="}; }

// The command name check; `ps` past its bound leaves it unknown, and says so
// when given a run.
EngineCheck ollama_by_name(std::int64_t pid, const launcher::ProductRun* run) {
    if (!process_alive(pid)) return EngineCheck::NotEngine;
    const std::vector<std::string> argv = name_query(pid);
    auto out = platform::run_command(argv);
    if (!out) return EngineCheck::NotEngine;
    if (out->overdue) {
        if (run) launcher::log_line(*run, "is_ollama_process: " + platform::overdue_text(argv));
        return EngineCheck::Unknown;
    }
    return ascii_lower(utf8_lossy(out->out)).find("ollama") != std::string::npos ? EngineCheck::Engine
                                                                                : EngineCheck::NotEngine;
}

}  // namespace

bool is_ollama_process(std::int64_t pid) { return ollama_by_name(pid, nullptr) == EngineCheck::Engine; }

EngineCheck engine_named_at(const launcher::ProductRun& run, std::int64_t pid,
                            std::chrono::system_clock::time_point written) {
    const EngineCheck named = ollama_by_name(pid, &run);
    if (named != EngineCheck::Engine) return named;
    auto started = platform::process_start_time(static_cast<pid_t>(pid));
    return started && *started <= written + 1s ? EngineCheck::Engine : EngineCheck::NotEngine;
}

void say_left_unchecked(const launcher::ProductRun& run, std::int64_t pid) {
    launcher::log_line(run, "El proceso " + std::to_string(pid) +
                                " de owned.pid se deja en marcha: no se pudo comprobar si es Ollama.");
}

void stop_owned_engine(BrandApp& app, const OwnedOllama& engine, bool remove_file) {
    const std::string pid = std::to_string(engine.pid);
    launcher::CloseStep step(app.run, "detener Ollama propio (PID " + pid + ")");
    launcher::log_line(app.run, "Deteniendo Ollama propio (PID " + pid + ").");
    EngineCheck checked = EngineCheck::Engine;
    if (engine.kind == OwnedOllama::Kind::Child) {
        // Never reaped until here, so neither its pid nor its group can have
        // passed to another process.
        step.doing(kill_pid_step(engine.pid));
        kill_pid(engine.pid, app.run.settings.pacing);
        if (engine.pid > 1) {
            step.doing(launcher::kWaitingForChild);
            ::kill(engine.pid, SIGKILL);
            platform::wait_child(engine.pid);
        }
    } else {
        step.doing("comprobando si el proceso " + pid + " es Ollama (kill -0, ps)");
        checked = engine_named_at(app.run, engine.pid, engine.written);
        if (checked == EngineCheck::Engine) {
            step.doing(kill_pid_step(engine.pid));
            kill_pid(engine.pid, app.run.settings.pacing);
        } else if (checked == EngineCheck::Unknown) {
            say_left_unchecked(app.run, engine.pid);
        }
    }
    step.doing(waiting_for_exit(engine.pid));
    wait_process_exit(app.run, engine.pid);
    // An engine left unchecked keeps its record: the next start checks it
    // again and stops or adopts it, instead of taking it for somebody else's.
    if (remove_file && checked != EngineCheck::Unknown) ::unlink(launcher::owned_pid_path(app.run).c_str());
}

void shutdown_services(BrandApp& app) {
    launcher::mark_closing(app.run);
    if (app.shutdown.exchange(true, std::memory_order_seq_cst)) return;
    launcher::log_line(app.run, "shutdown_services: cerrando sidecar y Ollama propio");
    // A download in progress must not hold the exit nor outlive it.
    kill_tools(app);

    stop_backend(app, app.backend_port.try_get());

    {
        std::lock_guard g(app.ollama.lock);
        std::optional<OwnedOllama> engine = std::move(app.ollama.value);
        app.ollama.value.reset();
        if (engine) stop_owned_engine(app, *engine, true);
    }
    launcher::log_line(app.run, "shutdown_services: listo");
}

}  // namespace orv::brand
