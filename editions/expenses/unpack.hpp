#pragma once
// Unpacking the engine's release archive in process, and finding the engine
// executable among what was unpacked.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orv::expenses {

// What an unpacking shows while it runs: a percent (-1 while it runs) and a message.
using UnpackProgress = std::function<void(int percent, const std::string& message)>;

// Unpacks the tar archive at `archive` (its compression recognised by its
// content, read in blocks of 32 KiB) into `destination`, over what is already
// there: modes limited to the read, write and execute bits, modification
// times from the archive, no owners or extended attributes. Nothing is
// written outside `destination`: an absolute name, a name with "..", a name
// that goes through a symbolic link, a symbolic link that does not lead
// downwards from where it stands, a device, a pipe or a socket is skipped
// (and counted like any other entry). Publishes the count at the first entry
// and at every 8th, then "Extrayendo Ollama — 100%". The error is the
// reader's or the writer's text.
Status extract_ollama_archive(const std::string& archive, const std::string& destination,
                              const UnpackProgress& progress);

// `folder`/ollama when that is a regular file; else the folder's entries in
// listing order: a folder is searched with one level less (its find is the
// answer), anything else named exactly "ollama" is the answer. Depth 0 finds
// nothing. Symbolic links are followed.
std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth);

// The engine executable in the data folder's "ollama" folder or up to three
// folder levels below it.
std::optional<std::string> find_ollama_binary(const std::string& data_dir);

// The path found, or "El archivo se extrajo en <destination> pero no aparece ollama".
Result<std::string> extracted_binary_or_error(const std::optional<std::string>& found, const std::string& destination);

}  // namespace orv::expenses
