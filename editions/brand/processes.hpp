#pragma once
// Chorvin's shutdown and process control: the once-only stop of the backend
// and of the engine this run owns, and the process checks the engine
// bootstrap shares.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>

#include "editions/brand/state.hpp"
#include "launcher/run.hpp"
#include "platform/pacing.hpp"

namespace orv::brand {

// Stops the download's tools, the backend (its group, its own listeners on its
// port, the child) and the engine this run owns, then removes owned.pid.
// Runs once; a later call returns at once.
void shutdown_services(BrandApp& app);

// Stops an engine of this run already taken out of `app.ollama`: its group and
// the process (an adopted one only while it is still that engine), the wait,
// and the ownership file when `remove_file` is set.
void stop_owned_engine(BrandApp& app, const OwnedOllama& engine, bool remove_file);

// TERM to the group `pid` (to the process alone when that fails), 400 ms,
// then KILL to the group and to the process. Pids of 1 or less, and any
// beyond the pid range, are never signalled.
void kill_pid(std::int64_t pid, const platform::Pacing& pacing);

// Stops the TCP listeners of `port` that are in `own` (the backend and its
// descendants); any other listener, and one in a session of its own (a
// program the backend opened for the user), is logged and left alone.
void free_port(const launcher::ProductRun& run, std::uint16_t port, const std::set<std::int64_t>& own);

// Up to 25 checks 100 ms apart; then "WARNING: el proceso {} sigue vivo tras
// esperar el cierre".
void wait_process_exit(const launcher::ProductRun& run, std::int64_t pid);

// `kill -0 <pid>` succeeds. Pid 0 (and any outside the pid range): false,
// nothing run.
bool process_alive(std::int64_t pid);
// Alive, and `ps -p <pid> -o comm=` names an ollama (any letter case).
bool is_ollama_process(std::int64_t pid);

// What the check of a pid named in owned.pid found. Unknown: `ps` ran past
// its bound, so nothing can be said of the process either way.
enum class EngineCheck { Engine, NotEngine, Unknown };
// An engine process that started no later than `written` (the time
// owned.pid was written naming it, allowing 1 s for clock granularity): a pid
// handed to another program after the engine ended is never taken for it.
// A `ps` stopped at its bound is said in the log.
EngineCheck engine_named_at(const launcher::ProductRun& run, std::int64_t pid,
                            std::chrono::system_clock::time_point written);
// The log line of a process of owned.pid left running because its check
// could not be made.
void say_left_unchecked(const launcher::ProductRun& run, std::int64_t pid);

}  // namespace orv::brand
