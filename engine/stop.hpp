#pragma once
// Stopping an engine this run started: its process group, then the process
// itself, then the bounded wait for it and its port.
#include <cstdint>
#include <optional>
#include <string>

#include "launcher/app.hpp"

namespace orv::engine {

// Stops an engine already taken out of `app.ollama` with its stop registered
// (launcher::take_engine): logs `first_line`, signals its group, kills and
// reaps it unless it was already reaped, waits for it and `port`, and logs
// "kill_ollama_child: OK".
void stop_engine_process(launcher::App& app, launcher::EngineProcess engine, std::optional<std::uint16_t> port,
                         bool owned, const std::string& first_line);

// Tallyra's engine stop: the engine in `app.ollama`, on the run's engine port
// (the engine's default unless the program registered one).
void kill_ollama_child(launcher::App& app);

}  // namespace orv::engine
