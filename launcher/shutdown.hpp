#pragma once
#include <string>

#include "launcher/app.hpp"

namespace orv::launcher {

// Stops what this run started, once: a later call only waits for the stops
// still in progress and logs nothing.
void shutdown_app(App& app, const std::string& reason);

}  // namespace orv::launcher
