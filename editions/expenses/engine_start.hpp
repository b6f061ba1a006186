#pragma once
// Starting the portable engine on the run's engine port, recording it as this
// run's own (in `app.ollama` and in ollama/owned.pid), and stopping it again.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"
#include "platform/pacing.hpp"
#include "platform/process.hpp"

namespace orv::expenses {

// `executable serve` on 127.0.0.1:`port` with its models in `models_dir`
// (created first): in a process group of its own, run in the executable's
// folder, its output discarded. Nothing is recorded, logged or published.
Result<platform::Child> spawn_ollama_serve(const std::string& executable, std::uint16_t port,
                                           const std::string& models_dir);

// Records a started engine in `app.ollama` and writes its pid (digits only) to
// ollama/owned.pid. When shutdown has begun, stops it instead (the owned stop
// deletes owned.pid) and returns false.
bool register_owned_ollama(launcher::App& app, pid_t pid, std::uint16_t port);

// Up to 60 probes of the engine `pid` on `port`, each followed by a 500 ms
// pause when it did not answer; true at the first answer. The wait ends early
// once shutdown has begun, and once the engine has ended by itself (it could
// not take the port, for one): it never answers then, so it is taken out of
// `app.ollama`, its owned.pid removed, reaped and its end logged.
bool wait_ollama_api(launcher::App& app, pid_t pid, std::uint16_t port);

// Stops an engine this run started, already taken out of `app.ollama` with its
// owned stop registered; the end of the stop deletes owned.pid.
void kill_ollama_child(launcher::App& app, launcher::EngineProcess engine, std::optional<std::uint16_t> port);

// Shutdown's engine stop: the engine in `app.ollama`, on `app.engine_port`.
void stop_owned_engine(launcher::App& app);

}  // namespace orv::expenses
