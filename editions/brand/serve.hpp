#pragma once
// Chorvin's engine start and model availability.
#include <string>
#include <vector>

#include "editions/brand/state.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"

namespace orv::brand {

// "a:b:c" from the parts in order; empty parts, and empty components inside a
// part (a search path of its own), are left out, so that no component ever
// names the working folder.
std::string join_search_path(const std::vector<std::string>& parts);

// The child's environment and working folder for `executable`: a portable
// engine gets OLLAMA_HOST, OLLAMA_MODELS, PATH with its folder and that
// folder's parent, LD_LIBRARY_PATH with a sibling lib folder, and its own
// folder as working folder; the engine of the search path gets OLLAMA_HOST.
struct EngineLaunch {
    platform::EnvPairs env;
    std::string cwd;
};
EngineLaunch engine_launch(const launcher::ProductRun& run, const std::string& executable, bool portable);

// Starts `executable serve` in a group of its own, registers it as this run's
// engine and waits: up to 40 connection attempts, then up to 41 API probes.
// True when the API answered. Nothing is started once shutdown has begun.
bool start_ollama_serve(BrandApp& app, const std::string& executable, bool portable);

// Whether the engine's tags list `body` names model `m`: an entry's name is
// m, m-…, m:…, or its model is m.
bool tags_list_model(const std::string& body, const std::string& m);

// Looks for the model in the engine's list, else pulls it with progress.
void ensure_model(BrandApp& app, const platform::HttpOptions& agent, const std::string& model);

}  // namespace orv::brand
