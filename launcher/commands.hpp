#pragma once
// The launcher's page commands: current_status, navigate_to_backend and
// retry_backend.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"

namespace orv::launcher {

// Answers the launcher's page commands; false for any other name.
bool handle_command(App& app, shell::Command& command);

// Probes again and moves the window to the backend root; the address on success.
Result<std::string> retry_backend(App& app, std::uint16_t port);

}  // namespace orv::launcher
