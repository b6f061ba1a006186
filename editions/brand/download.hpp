#pragma once
// Chorvin's portable engine: the executable search, the curl download with
// its progress figure, the digest and entry checks, and the unpacking with the
// system's tar (zstd as a fallback).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "editions/brand/state.hpp"

namespace orv::brand {

// An executable named ollama below `root`: bin/ollama, ollama,
// ollama/bin/ollama, ollama/ollama, else the search of find_ollama_recursive.
std::optional<std::string> find_ollama_binary(const std::string& root);
// The files of `folder` first, then its sub-folders (not logs, cache or
// models), down to depth 4.
std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth);

// The total of a `curl -sI -L` answer: the last Content-Length that reads as
// a number.
std::optional<std::uint64_t> probed_total(std::string_view headers);

// Publishes "Descargando Ollama — {}%" with a total, else "Descargando Ollama
// ({} bytes)…" with percent -1.
void report_download_progress(BrandApp& app, std::uint64_t received, std::optional<std::uint64_t> total);

// Unpacks `archive` for `destination`: its entries are put to the archive
// rule first, read as tar reads them (an archive refused is deleted); tar
// writes into a fresh staging folder (engine/unfinished.hpp), and only a copy
// that passes the check on disk (engine/unpacked_copy.hpp) lands in
// `destination` beside the launcher's files; a copy that fails it is removed
// and its archive deleted, as for a refused archive.
Status unpack_engine_archive(BrandApp& app, const std::string& archive, const std::string& destination);

enum class DownloadEnd {
    Answered,     // unpacked, started and answering
    NotAnswered,  // unpacked and started, not answering in time
    Failed,       // every candidate failed: logged, warning published
    Stopped,      // shutdown began: its tools were killed, nothing published
};
// The download step of the bootstrap, through the run's download sources.
DownloadEnd download_portable_engine(BrandApp& app);

}  // namespace orv::brand
