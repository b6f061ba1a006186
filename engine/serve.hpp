#pragma once
#include <optional>
#include <string>

#include "launcher/app.hpp"

namespace orv::engine {

// Makes an engine available: reuse, runtime copy, search path, portable download.
void ensure_ollama(launcher::App& app);

// Starts `ollama serve` in a process group of its own, records it in the
// engine slot and waits for it to answer. True when it answered.
bool start_ollama_serve(launcher::App& app, const std::optional<std::string>& executable, const std::string& message);

}  // namespace orv::engine
