#pragma once
// Moving the single window "main" to the backend's pages.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"

namespace orv::launcher {

// Where the window enters the backend: its same-origin splash page, which
// follows the start-up through the status file; or, when the data folder
// cannot hold that file, the backend's start page.
std::string backend_entry_url(std::uint16_t port, bool status_file_usable);

// Queues the once-only move to the backend (backend_entry_url) on the main
// thread; success means only that it was queued.
Status open_splash_on_backend(App& app, std::uint16_t port);
// The queued task; main thread.
void open_splash_on_main_thread(App& app, const std::string& url);
// Navigates the window "main" to `url`; main thread. Logs only its success.
Status navigate_main(App& app, const std::string& url);

}  // namespace orv::launcher
