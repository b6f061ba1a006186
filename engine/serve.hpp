#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/portable.hpp"
#include "launcher/app.hpp"

namespace orv::engine {

// Makes an engine available: reuse, runtime copy, search path, portable download.
void ensure_ollama(launcher::App& app);

// Starts `ollama serve` in a process group of its own, records it in the
// engine slot and waits for it to answer. True when it answered.
bool start_ollama_serve(launcher::App& app, const std::optional<std::string>& executable, const std::string& message);

// Test seam: the download step of ensure_ollama uses these candidates instead
// of the product's (nullopt restores them).
void set_download_candidates_override(std::optional<std::vector<DownloadCandidate>> candidates);

}  // namespace orv::engine
