#pragma once
// Finding and checking an engine executable, and the engine's address.
#include <cstdint>
#include <optional>
#include <string>

#include "launcher/engine_endpoint.hpp"

namespace orv::engine {

// GET /api/tags of the engine answers 200 within 3 s overall.
bool ollama_api_ok(const launcher::EngineEndpoint& engine);

std::optional<std::string> find_ollama_binary(const std::string& folder);
std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth);
bool is_ollama_file(const std::string& path);
void make_executable(const std::string& path);
// A bare name is looked up through the service PATH, as the engine is.
bool binary_runs(const std::string& path);
// Puts `folder` in front of the PATH of the engine and the backend (the
// service PATH of platform/env.hpp); the launcher's own commands never see it.
void prepend_to_path(const std::string& folder);

}  // namespace orv::engine
