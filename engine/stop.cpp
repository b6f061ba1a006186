/*
 * Stops the engine process that the run recorded. kill_ollama_child takes it out of the app for
 * the run's engine port and hands it to stop_engine_process. That function reports each phase
 * through one close step, signals the pid, kills and reaps the child if it still runs, and then
 * waits on the stop registered under the engine stop name with the pid, port and ownership flag.
 */
#include "engine/stop.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "launcher/close_watch.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
#include "platform/process.hpp"

namespace orv::engine {

void stop_engine_process(launcher::App& app, launcher::EngineProcess engine, std::optional<std::uint16_t> port,
                         bool owned, const std::string& first_line) {
    const pid_t pid = engine.pid;
    launcher::CloseStep step(app.run, "detener Ollama (pid " + std::to_string(pid) + ")");
    launcher::log_line(app.run, first_line);
    step.doing(launcher::kill_pid_step(pid));
    launcher::kill_pid(pid, app.run.settings.pacing);
    step.doing(launcher::kWaitingForChild);
    // A pid of 0 or 1, or a negative one, would make waitpid and kill act on a group, on every
    // process or on init, so only a real child pid gets here. waitpid returning 0 means the child
    // still runs. A return of pid, or an error, leaves it alone.
    if (pid > 1) {
        // A child that was already reaped is not signalled again: its pid may
        // belong to another process by now.
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            ::kill(pid, SIGKILL);
            platform::wait_child(pid);
        }
    }
    step.doing(launcher::kWaitingForStop);
    launcher::wait_stop(app, {launcher::kEngineStopName, pid, port, owned});
    launcher::log_line(app.run, "kill_ollama_child: OK");
}

void kill_ollama_child(launcher::App& app) {
    // The default port is used when none was registered. When take_engine yields none, nothing is
    // stopped or logged.
    const std::uint16_t port = app.engine_port.try_get().value_or(launcher::kDefaultEnginePort);
    auto engine = launcher::take_engine(app, port, false);
    if (!engine) return;
    stop_engine_process(app, *engine, port, false,
                        "kill_ollama_child: terminando Ollama iniciado por " + app.run.config.productName + " (pid " +
                            std::to_string(engine->pid) + ")");
}

}  // namespace orv::engine
