#pragma once
// The portable engine: download of the release archive, digest check,
// unpacking into the runtime folder, and the start of the unpacked engine.
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "engine/download.hpp"
#include "launcher/app.hpp"
#include "launcher/engine_endpoint.hpp"

namespace orv::engine {

// Downloaded code runs only when its digest matches the release's own list:
// fetches the source's digest list with `client` and compares the archive's
// SHA-256 with its entry. A mismatch deletes the archive; a missing list or
// entry keeps it. The error names what failed ("verificacion SHA-256: ...").
Status verify_archive(const launcher::DownloadSource& source, const std::string& archive,
                      const DownloadClient& client);

// "<productName>-HVN portable-ollama"
std::string download_user_agent(const launcher::ProductRun& run);

// The download step of ensure_ollama, through the run's download sources in
// order: ends in start_ollama_serve or in the warning status.
void install_portable_ollama(launcher::App& app, const launcher::EngineEndpoint& engine);

// Runs a prepared extraction command (argument list) with its output discarded.
Status run_extractor(const std::vector<std::string>& command);
// Every ' becomes '\'' for use between single quotes in a shell command line.
std::string quote_for_shell(const std::string& text);

}  // namespace orv::engine
