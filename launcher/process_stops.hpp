#pragma once
// Stopping the processes this launcher started: the register of stops in
// progress, the group signals, the listener query of the backend's port and
// the bounded waits for a process and its port.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/app.hpp"
#include "platform/pacing.hpp"
#include "shell/sidecar.hpp"

namespace orv::launcher {

inline constexpr const char* kBackendStopName = "kill_backend_child";
inline constexpr const char* kEngineStopName = "kill_ollama_child";

// The counts of every stop: TERM, this pause, KILL; then up to kStopChecks
// looks, kStopCheckPause apart, for the process to be gone and its port free.
inline constexpr std::chrono::milliseconds kStopGrace{400};
inline constexpr int kStopChecks = 25;
inline constexpr std::chrono::milliseconds kStopCheckPause{100};

// The longest an orderly close may take once it has begun: the pauses of its
// stops, the backend's and the engine's (each TERM, the grace, KILL, and the
// same again for a listener of its port, then its checks), the last wait for
// every stop, the grace of the close's last step (what is left of the run),
// and a margin for the commands, the window's own end and a loaded machine.
// 14 s. Past it the close gives up (launcher/close_watch.hpp), and a second
// start waits a little longer than this for a closing first.
inline constexpr std::chrono::milliseconds kCloseMargin{4'500};
inline constexpr std::chrono::milliseconds kCloseBound =
    2 * (2 * kStopGrace + kStopChecks * kStopCheckPause) + kStopChecks * kStopCheckPause + kStopGrace + kCloseMargin;

struct StopCheck {
    bool pid_dead = false;
    bool port_released = false;
};

// "Some(7860)" or "None", as the stop log lines write a port.
std::string format_port(std::optional<std::uint16_t> port);

void add_pending_stop(App& app, const PendingStop& stop);
// Removes every entry of the same name and pid; for an owned entry, deletes
// ollama/owned.pid first (also when the entry is no longer listed).
void remove_pending_stop(App& app, const PendingStop& stop);

// ollama/owned.pid in the data folder: the pid of the engine this run started.
std::string owned_pid_path(const ProductRun& run);

// `kill <signal> -- -<pid>`: the signal to the process group `pid`. True
// when kill ran and reported success. A pid of 1 or less, or one beyond the
// pid range, is never signalled (false, nothing run).
bool signal_group(const char* signal, std::int64_t pid);

// TERM to the process group `pid`, 400 ms, then KILL to it. A pid of 1 or
// less is never signalled: "-1" would reach every process of the user and
// "-0" the launcher's own group.
void kill_pid(std::int64_t pid, const platform::Pacing& pacing);
// kill_pid as a step of a close names it.
std::string kill_pid_step(std::int64_t pid);
// wait_stop and the child's reaping as a step of a close names them.
inline constexpr const char* kWaitingForStop = "esperando a que el proceso termine y deje libre su puerto";
inline constexpr const char* kWaitingForChild = "esperando a que el proceso termine";

// `lsof -iTCP:<port> -sTCP:LISTEN -t`: the TCP listeners of one port.
std::vector<std::string> listener_query(std::uint16_t port);
// The arguments joined by blanks, as a step of a close names a command.
std::string command_line(const std::vector<std::string>& argv);
// A command as a step of a close waits for it: "esperando a lsof ...".
std::string waiting_for_command(const std::vector<std::string>& argv);

// The pids of `lsof -t` output: trimmed lines that are decimal numbers above 0
// that fit in 32 bits, in order; other lines are skipped.
std::vector<std::int64_t> parse_listener_pids(std::string_view output);

StopCheck check_stop(const PendingStop& stop);
void wait_stop(App& app, const PendingStop& stop);
void wait_all_pending_stops(App& app);

// Takes the backend out of its slot and stops it; nothing when the slot is empty.
void kill_backend_child(App& app, std::optional<std::uint16_t> port);
// Stops a backend already taken out of its slot: its group, the listeners
// of its port that are its own (not one in a session of its own, a program
// it opened for the user), the child itself, and the wait.
void kill_backend_process(App& app, std::unique_ptr<shell::SidecarChild> child, std::optional<std::uint16_t> port);
// Takes the engine this run started out of its slot and registers its stop
// ("kill_ollama_child" with `port` and `owned`) while the slot is held; the
// caller stops it. Nothing when the slot is empty.
std::optional<EngineProcess> take_engine(App& app, std::optional<std::uint16_t> port, bool owned);

}  // namespace orv::launcher
