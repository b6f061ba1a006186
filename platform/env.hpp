#pragma once
// The launcher's own environment. setenv/putenv are not thread-safe, and the
// engine start changes PATH, OLLAMA_MODELS and OLLAMA_HOST while other threads
// run; so the process environment is copied once into this overlay and every
// read by the launcher and every child start goes through it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> env_get(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// "NAME=value" entries for a child: the overlay, with `extra` applied in order
// (a later entry replaces an earlier one of the same name).
std::vector<std::string> env_block(const EnvPairs& extra = {});

// The user's home folder: HOME, or "." when unset or empty.
std::string home_dir();

}  // namespace orv::platform
