#pragma once
// Unpacking the engine's release archive in process, and finding the engine
// executable among what was unpacked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engine/unpacked_copy.hpp"
#include "launcher/run.hpp"

namespace orv::expenses {

// What an unpacking shows while it runs: a percent (-1 while it runs) and a message.
using UnpackProgress = std::function<void(int percent, const std::string& message)>;

// Unpacks the tar archive at `archive` (bare, or in one layer of gzip or zstd
// recognised by its content, read in blocks of 32 KiB; any other layer
// refuses it) for `destination`: modes limited to the read, write and execute
// bits, modification times from the archive, no owners or extended
// attributes. Every entry is first put to the archive rule
// (engine/archive_rule.hpp), before anything is written: one it refuses (a
// device, a pipe, a socket, a special permission bit, a link leading outside
// or to the launcher's own files, a name through such a link) refuses the
// archive. A name that is absolute or climbs with ".." is skipped (and
// counted like any other entry), as is one whose way passes a symbolic link
// on disk. The entries are written into a fresh staging folder
// (engine/unfinished.hpp); only once the last one is written and the copy
// has passed the check of engine/unpacked_copy.hpp (one that fails is
// removed and `log` told what was found) does it land in `destination`,
// replacing the entries of the same names, beside the launcher's files.
// The writer writes only into the staging folder the launcher made: one
// removed or replaced while it writes fails the unpacking ("la carpeta de
// extraccion <path> fue quitada o reemplazada mientras se escribia").
// The rule's reading also sees the archive's leading bytes and header blocks
// as engine/archive_scan.hpp does, and before anything is written the
// entries' declared sizes must fit on the destination's disk with `room` to
// spare (engine/disk_room.hpp). Publishes the count at the first entry and at
// every 8th, then "Extrayendo Ollama — 100%". A write that fails
// (ends_unpacking) ends the unpacking there: its staging folder goes and
// nothing says 100%. The error is the rule's, the reader's, the disk check's
// or the on-disk check's text, or
// "no se pudo escribir <path>: <the reason in Spanish>".
Status extract_ollama_archive(const std::string& archive, const std::string& destination,
                              const UnpackProgress& progress, const engine::LogLine& log = {},
                              const launcher::UnpackRoom& room = {});

// The calls of the disk writer whose results the unpacking judges.
enum class WriterCall { Header, Data, FinishEntry, Close };

// Whether a result of the disk writer ends the unpacking as a failure.
// `result` is what the call returned, `asked` the bytes a data call was
// given, `error` the writer's error number (archive_errno). A data call fails
// on any warning or error, or when it reports fewer bytes than it was given.
// The other calls fail below a warning, and on a warning that carries a
// storage error (no space, quota, I/O error, a read-only disk, a file too
// large); their other warnings (a link replaced, a mode or a time not set)
// leave the bytes whole and are let pass.
bool ends_unpacking(WriterCall call, long long result, std::size_t asked, int error);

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
