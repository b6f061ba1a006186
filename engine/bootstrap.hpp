#pragma once
// The engine bootstrap: the second worker thread of the setup hook.
#include <cstdint>

#include "launcher/app.hpp"

namespace orv::engine {

void bootstrap_thread(launcher::App& app, std::uint16_t backend_port);

}  // namespace orv::engine
