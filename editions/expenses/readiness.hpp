#pragma once
// Pennaro's readiness and page commands.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"
#include "shell/shell.hpp"

namespace orv::expenses {

// The backend URL, canContinue and no backend error; "ready" once the engine
// is done. A blocked status gets the URL and canContinue too and keeps its
// phase, since its engine work is never done.
void mark_backend_ready(launcher::App& app, std::uint16_t port);

// One probe; when the backend is ready, the window goes to the backend's
// splash page (once per run) and the answer is the backend root's address.
// Otherwise the diagnostic that probe left, or the reason the move was refused.
Result<std::string> retry_backend(launcher::App& app, std::uint16_t port);

// retry_backend as above; current_status and navigate_to_backend as the
// launcher core answers them.
bool handle_command(launcher::App& app, shell::Command& command);

}  // namespace orv::expenses
