#pragma once
#include <cstdint>
#include <memory>

#include "launcher/app.hpp"
#include "shell/sidecar.hpp"

namespace orv::launcher {

// Copies the backend's output lines into the log until its channel closes,
// then stops what is left of it.
void pump_sidecar_events(App& app, std::shared_ptr<shell::SidecarChannel> events, std::uint16_t port);

}  // namespace orv::launcher
