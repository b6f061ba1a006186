#pragma once
// The engine bootstrap: the second worker thread of the setup hook.
#include <cstdint>

#include "launcher/app.hpp"

namespace orv::engine {

void bootstrap_thread(launcher::App& app, std::uint16_t backend_port);

// The last step of the thread: marks the engine work done and sets the final
// start-up status ("ready" or "loading-ui"; a blocked status stays blocked).
void finish_ollama_bootstrap(launcher::App& app, std::uint16_t backend_port);

}  // namespace orv::engine
