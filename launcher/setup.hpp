#pragma once
// The setup hook's parts that tests reach directly, and its test seams.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/app.hpp"
#include "platform/env.hpp"

namespace orv::launcher {

// Tells the backend that the launcher started it.
inline constexpr const char* kLauncherMarkerVariable = "ORVANTA_DESKTOP";

const std::vector<std::uint16_t>& backend_port_candidates();

// The first candidate that can be listened on, else a system-given port, else
// the first candidate.
std::uint16_t choose_backend_port(const std::vector<std::uint16_t>& candidates);

// The backend's environment, in the order it is set.
platform::EnvPairs backend_environment(std::uint16_t port, const std::string& data_dir,
                                       const std::string& models_dir, const std::string& model,
                                       const std::string& profile_id);

// Test seams: the candidate list and the engine thread's body (empty restores
// the product's own).
void set_backend_port_candidates_for_tests(std::vector<std::uint16_t> candidates);
void set_engine_thread_for_tests(std::function<void(App&, std::uint16_t)> body);

// How many of the hook's worker threads and output tasks are still running;
// tests wait for none before their process ends.
int lifecycle_tasks_running();

}  // namespace orv::launcher
