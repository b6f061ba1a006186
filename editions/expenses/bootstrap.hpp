#pragma once
// Pennaro's engine bootstrap: the second worker of its setup hook, and its two
// status operations.
#include <cstdint>
#include <string>

#include "launcher/app.hpp"

namespace orv::expenses {

// Logs `message`, then one status change of phase, percent and message.
void set_status(launcher::App& app, const std::string& phase, int percent, const std::string& message);

// The end of a bootstrap that could not provide the engine: the current
// message becomes the backend error, the phase "warning", and the engine work
// stays not done.
void mark_ollama_failed(launcher::App& app, std::uint16_t backend_port);

// Reuses an engine already answering on `engine_port`, or starts a copy found
// in (or else downloaded and unpacked into) the data folder there and records
// it as this run's own; then makes the profile's models available and ends
// with the launcher's finish step. A failure on the engine side ends with
// mark_ollama_failed; shutdown seen at a checkpoint ends it silently.
void bootstrap_thread(launcher::App& app, std::uint16_t engine_port, std::uint16_t backend_port, bool engine_healthy);

}  // namespace orv::expenses
