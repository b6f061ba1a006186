#pragma once
// The portable engine: download of the release archive, digest check,
// unpacking into the runtime folder, and the start of the unpacked engine.
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "launcher/app.hpp"

namespace orv::engine {

struct DownloadCandidate {
    std::string url;        // the archive
    std::string file_name;  // its name in the download folder
    std::string sha256_list_url;  // the release's published SHA-256 list
};

// The archives for this machine, in order of preference.
std::vector<DownloadCandidate> portable_candidates();

// The download step of ensure_ollama: ends in start_ollama_serve or in the warning status.
void install_portable_ollama(launcher::App& app);
// The same with the candidates given (tests point them at loopback).
void install_portable_ollama(launcher::App& app, const std::vector<DownloadCandidate>& candidates);

// Runs a prepared extraction command (argument list) with its output discarded.
Status run_extractor(const std::vector<std::string>& command);
// Every ' becomes '\'' for use between single quotes in a shell command line.
std::string quote_for_shell(const std::string& text);

}  // namespace orv::engine
