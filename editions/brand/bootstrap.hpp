#pragma once
// Chorvin's engine bootstrap: the memory gate, the ownership check through
// ollama/owned.pid, the start attempts, the models and the final step.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "editions/brand/state.hpp"
#include "launcher/run.hpp"
#include "platform/http.hpp"

namespace orv::brand {

inline constexpr const char* kEngineUserAgent = "Chorvin-HVN/1.0 (portable-ollama)";

// The engine's client settings: connect 30 s, each read 180 s, each write
// 60 s, no overall limit.
platform::HttpOptions ollama_http_agent();

// GET /api/tags of the engine on its fixed port with `agent` and a 3 s deadline; true
// only for 200.
bool ollama_api_ok(const platform::HttpOptions& agent);

// The content of owned.pid as a pid: the whole text trimmed, decimal digits
// with an optional leading "+", within 32 bits unsigned. Anything else
// (empty, invalid UTF-8, a sign "-", another character) is no pid.
std::optional<std::uint32_t> parse_owned_pid(std::string_view text);

struct OwnedPidFile {
    std::uint32_t pid = 0;
    std::chrono::system_clock::time_point written;  // the file's modification time
};
// owned.pid of the run's data folder; none when missing, unreadable or not a pid.
std::optional<OwnedPidFile> read_owned_pid(const launcher::ProductRun& run);
// Deletes owned.pid; errors are ignored.
void remove_owned_pid(const launcher::ProductRun& run);

// Writes owned.pid ("<pid>\n"), logs "Ollama propio registrado (PID {})." and
// makes `engine` this run's engine; an earlier engine of this run is stopped.
// Once shutdown has begun the engine is stopped at once instead and the file
// removed; false then.
bool register_owned_ollama(BrandApp& app, OwnedOllama engine);

// The engine bootstrap thread's body: setup starts it with the backend port.
void bootstrap_thread(BrandApp& app, std::uint16_t backend_port);

}  // namespace orv::brand
