#pragma once
// Tallyra's engine bootstrap: the second worker thread of the setup hook.
#include <cstdint>

#include "launcher/app.hpp"

namespace orv::engine {

// Makes the engine available on its default endpoint, pulls the profile's
// models and ends with the launcher's finish step.
void bootstrap_thread(launcher::App& app, std::uint16_t backend_port);

}  // namespace orv::engine
