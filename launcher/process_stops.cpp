#include "launcher/process_stops.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>

#include "launcher/close_watch.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"
#include "platform/guardian.hpp"
#include "platform/local_ports.hpp"
#include "platform/pacing.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/system_info.hpp"

namespace orv::launcher {
namespace {

using namespace std::chrono_literals;

void pause_after_failed_check(const platform::Pacing& pacing) {
    pacing.pause(kStopCheckPause);
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The listeners of `port`, as `lsof` reports them; empty when it cannot run.
// One that ran past its bound is said in the log; a missing one is not.
std::vector<std::int64_t> query_listeners(App& app, CloseStep& step, std::uint16_t port) {
    const std::vector<std::string> argv = listener_query(port);
    step.doing(waiting_for_command(argv));
    auto out = platform::run_command(argv);
    if (!out) return {};
    if (out->overdue) {
        log_line(app.run, "kill_backend_child: " + platform::overdue_text(argv));
        return {};
    }
    return parse_listener_pids(out->out);
}

}  // namespace

std::vector<std::string> listener_query(std::uint16_t port) {
    return {"lsof", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

bool signal_group(const char* signal, std::int64_t pid) {
    if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return false;
    // "--" ends the options: procps-ng 4.0.2 reads a negative pid right after
    // the signal as another option and signals the wrong group. Output
    // discarded; a missing group is only a false.
    auto ran = platform::run_command({"kill", signal, "--", "-" + std::to_string(pid)});
    return ran && ran->exit_code == 0;
}

std::string format_port(std::optional<std::uint16_t> port) {
    return port ? "Some(" + std::to_string(*port) + ")" : std::string("None");
}

void add_pending_stop(App& app, const PendingStop& stop) {
    std::lock_guard g(app.pending_stops.lock);
    for (const auto& e : app.pending_stops.value)
        if (e.name == stop.name && e.pid == stop.pid) return;
    app.pending_stops.value.push_back(stop);
}

void remove_pending_stop(App& app, const PendingStop& stop) {
    // The file goes before the lock is taken: no file work under `app.pending_stops`.
    if (stop.owned) ::unlink(owned_pid_path(app.run).c_str());
    std::lock_guard g(app.pending_stops.lock);
    std::erase_if(app.pending_stops.value,
                  [&](const PendingStop& e) { return e.name == stop.name && e.pid == stop.pid; });
}

std::string kill_pid_step(std::int64_t pid) {
    return "enviando TERM y KILL al grupo de procesos " + std::to_string(pid);
}

std::string waiting_for_command(const std::vector<std::string>& argv) { return "esperando a " + command_line(argv); }

void kill_pid(std::int64_t pid, const platform::Pacing& pacing) {
    if (pid <= 1) return;
    signal_group("-TERM", pid);
    pacing.pause(kStopGrace);
    // Once KILL has reached the group, nothing of it is left for the
    // guardian to stop.
    if (signal_group("-KILL", pid)) platform::unguard_group(static_cast<pid_t>(pid));
}

std::vector<std::int64_t> parse_listener_pids(std::string_view output) {
    std::vector<std::int64_t> pids;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t pos = 0;
    while (pos <= output.size()) {
        std::size_t nl = output.find('\n', pos);
        if (nl == std::string_view::npos) nl = output.size();
        std::string_view line = output.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() < '0' || line.front() > '9') continue;
        std::uint32_t pid = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec != std::errc() || end != line.data() + line.size() || pid == 0) continue;
        pids.push_back(pid);
    }
    return pids;
}

StopCheck check_stop(const PendingStop& stop) {
    StopCheck c;
    c.pid_dead = !platform::pid_exists(stop.pid);
    c.port_released = true;
    if (stop.port)
        c.port_released = platform::loopback_connection_refused(*stop.port) && platform::try_listen_loopback(*stop.port).has_value();
    return c;
}

void wait_stop(App& app, const PendingStop& stop) {
    const std::string port = format_port(stop.port);
    const std::string pid = std::to_string(stop.pid);
    for (int n = 0;;) {
        StopCheck c = check_stop(stop);
        if (c.pid_dead && c.port_released) {
            log_line(app.run, stop.name + ": pid=" + pid + " terminado; puerto " + port + " sin listener y enlazable");
            break;
        }
        if (c.pid_dead && n > 4) {
            log_line(app.run, stop.name + ": pid=" + pid + " muerto; se cierra sin esperar el puerto " + port);
            break;
        }
        pause_after_failed_check(app.run.settings.pacing);
        if (++n == kStopChecks) {
            log_line(app.run, "WARNING " + stop.name + ": espera agotada pid_dead=" + flag(c.pid_dead) +
                     " port_released=" + flag(c.port_released) + " pid=" + pid + " port=" + port);
            break;
        }
    }
    remove_pending_stop(app, stop);
}

void wait_all_pending_stops(App& app) {
    CloseStep step(app.run, "esperar a los procesos que se estaban deteniendo");
    auto copy = [&] {
        std::lock_guard g(app.pending_stops.lock);
        return app.pending_stops.value;
    };
    for (int r = 0; r < kStopChecks; ++r) {
        auto stops = copy();
        if (stops.empty()) return;
        for (const auto& s : stops) {
            StopCheck c = check_stop(s);
            if (c.pid_dead && (c.port_released || r > 4)) remove_pending_stop(app, s);
        }
        pause_after_failed_check(app.run.settings.pacing);
    }
    for (const auto& s : copy()) {
        StopCheck c = check_stop(s);
        log_line(app.run, "WARNING cierre pendiente " + s.name + ": pid_dead=" + flag(c.pid_dead) +
                 " port_released=" + flag(c.port_released) + " pid=" + std::to_string(s.pid) +
                 " port=" + format_port(s.port));
        if (c.pid_dead) remove_pending_stop(app, s);
    }
}

void kill_backend_child(App& app, std::optional<std::uint16_t> port) {
    std::unique_ptr<shell::SidecarChild> child;
    {
        std::lock_guard g(app.backend.lock);
        child = std::move(app.backend.value);
        if (!child) return;
        add_pending_stop(app, {kBackendStopName, child->pid(), port});
    }
    kill_backend_process(app, std::move(child), port);
}

void kill_backend_process(App& app, std::unique_ptr<shell::SidecarChild> child, std::optional<std::uint16_t> port) {
    if (!child) return;
    const pid_t pid = child->pid();
    CloseStep step(app.run, "detener el sidecar backend (pid " + std::to_string(pid) + ")");
    log_line(app.run, "kill_backend_child: terminando sidecar backend (pid=" + std::to_string(pid) + ")");
    // Only the backend and what it started may be signalled through its port.
    // Descent is read now: once the backend is gone its children are re-parented
    // and can no longer be told apart from a foreign program on the port.
    // Both happen while the child cannot be reaped: a backend that already
    // ended and was reaped by its output task gets no signal at all.
    std::set<std::int64_t> own;
    child->while_unreaped([&](pid_t live) {
        if (port) own = platform::process_descendants(live);
        step.doing(kill_pid_step(live));
        kill_pid(live, app.run.settings.pacing);
    });
    if (port) {
        for (std::int64_t listener : query_listeners(app, step, *port)) {
            if (!own.count(listener)) {
                log_line(app.run, "kill_backend_child: el proceso " + std::to_string(listener) + " escucha en el puerto " +
                         std::to_string(*port) + " y no es del backend; no se toca");
                continue;
            }
            // Started by the backend but in a session of its own: a program
            // opened for the user, which has left the run on purpose.
            if (platform::in_another_session(static_cast<pid_t>(listener))) {
                log_line(app.run, "kill_backend_child: el proceso " + std::to_string(listener) + " escucha en el puerto " +
                         std::to_string(*port) + " en una sesion propia; no se toca");
                continue;
            }
            step.doing(kill_pid_step(listener));
            kill_pid(listener, app.run.settings.pacing);
        }
    }
    if (auto killed = child->kill(); !killed)
        log_line(app.run, "kill_backend_child: kill pid=" + std::to_string(pid) + " " + killed.error());
    step.doing(kWaitingForStop);
    wait_stop(app, {kBackendStopName, pid, port});
    log_line(app.run, "kill_backend_child: OK");
}

std::optional<EngineProcess> take_engine(App& app, std::optional<std::uint16_t> port, bool owned) {
    std::lock_guard g(app.ollama.lock);
    std::optional<EngineProcess> engine = std::move(app.ollama.value);
    app.ollama.value.reset();
    if (engine) add_pending_stop(app, {kEngineStopName, engine->pid, port, owned});
    return engine;
}

std::string owned_pid_path(const ProductRun& run) { return platform::join_path(ollama_dir(run), "owned.pid"); }

}  // namespace orv::launcher
