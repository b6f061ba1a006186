#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/portable.hpp"
#include "launcher/app.hpp"

namespace orv::engine {

// Makes an engine available at `engine`: reuse, runtime copy, search path,
// portable download.
void ensure_ollama(launcher::App& app, const launcher::EngineEndpoint& engine);

// Starts `ollama serve` in a process group of its own, records it in the
// engine slot and waits for it to answer. True when it answered. A start that
// finds shutdown begun stops the engine at once through the run's engine stop.
bool start_ollama_serve(launcher::App& app, const launcher::EngineEndpoint& engine,
                        const std::optional<std::string>& executable, const std::string& message);

}  // namespace orv::engine
