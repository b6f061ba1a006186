#pragma once
// An unpacking counts only once it has finished: before the first entry is
// written into a folder, a record there names the top-level entries the
// unpacking writes; it goes once the last one is written. A record found
// later means the unpacking was cut short (the launcher closed or crashed
// meanwhile): what it names is an incomplete copy, removed before anything
// could reuse it. Anything else at the record's place (a link, a folder, a
// FIFO, a file that cannot be read) is never followed or read from: it goes
// as it is, and the whole folder counts as the incomplete copy. The
// launcher's own files in that folder are never touched.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "launcher/run.hpp"

namespace orv::engine {

// The record's file name inside the folder being unpacked into.
inline constexpr const char* kUnpackingRecord = ".unpacking";

// Removes what an earlier unfinished unpacking left in `folder`, then writes
// the record naming `names` (top-level names below `folder`). Errors are
// written in the product's spelling.
Status begin_unpacking(const std::string& folder, const std::vector<std::string>& names,
                       const std::vector<std::string>& reserved, const launcher::Product& product);

// The unpacking into `folder` is complete: its record goes.
Status finish_unpacking(const std::string& folder);

// When `folder` holds the record of an unpacking that never finished: removes
// every name it lists (never one of `reserved`), then the record. When the
// record is no regular file that can be read, every entry of `folder` but
// `reserved` goes, then whatever stands at the record's place, neither of
// them followed (a folder with all it holds, a link inside it as a link).
// True when there was such a copy; the error says, in the product's
// spelling, what could not be removed.
Result<bool> clear_unfinished_unpacking(const std::string& folder, const std::vector<std::string>& reserved,
                                        const launcher::Product& product);

// Clears an unfinished copy from `folder` and logs it; false when it could
// not be cleared, and then no copy in `folder` may be reused.
bool clear_unfinished_copy(const launcher::ProductRun& run, const std::string& folder,
                           const std::vector<std::string>& reserved);

// The launcher's own files in the data folder's "ollama" folder, which an
// engine unpacked there never writes, links to or removes.
std::vector<std::string> launcher_files_in_ollama_dir();

}  // namespace orv::engine
