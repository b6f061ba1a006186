#pragma once
// The page commands; `handle_command` (lifecycle.hpp) dispatches to these.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"

namespace orv::launcher {

// Probes again and moves the window to the backend root; the address on success.
Result<std::string> retry_backend(App& app, std::uint16_t port);

}  // namespace orv::launcher
