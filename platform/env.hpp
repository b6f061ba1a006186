#pragma once
// The launcher's own environment. setenv/putenv are not thread-safe, and the
// engine start changes PATH, OLLAMA_MODELS and OLLAMA_HOST while other threads
// run; so the process environment is copied once into this overlay and every
// read by the launcher and every child start goes through it.
//
// PATH has two readings, so that no folder the launcher puts in front (the
// engine's own folders inside the data folder) can ever supply one of its
// tools:
// - The launcher's PATH, the one it started with: what env_get("PATH") reads
//   and env_set/env_unset change (a test gives the launcher its PATH this
//   way). The launcher's own commands (kill, lsof, tar, zstd, sh, ...) are
//   looked up in it and run with it, so a shell they start finds the same.
// - The service PATH: the folders given to env_prepend_service_path, the
//   latest first, then the launcher's PATH. Only the programs the launcher
//   runs as services (the engine and the backend, SpawnOptions::service)
//   are looked up in it and run with it.
// Setting or removing PATH starts afresh: the prepended folders are dropped.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> env_get(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// Puts `folder` in front of the service PATH.
void env_prepend_service_path(const std::string& folder);
// The service PATH; none when neither a folder nor PATH is there.
std::optional<std::string> service_path();

// "NAME=value" entries for a child: the overlay, with the service PATH when
// `service` is set, then `extra` applied in order (a later entry replaces an
// earlier one of the same name).
std::vector<std::string> env_block(const EnvPairs& extra = {}, bool service = false);

// The user's home folder: HOME, or "." when unset, empty or not valid UTF-8.
std::string home_dir();

// The working folder, absolute; empty when it cannot be read.
std::string current_folder();

}  // namespace orv::platform
