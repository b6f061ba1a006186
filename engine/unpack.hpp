#pragma once
// Unpacking the portable engine's archive into the runtime folder with the
// system's tar, after checking that no entry can land outside that folder,
// and checking again on disk what tar wrote.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/archive_rule.hpp"
#include "engine/unpacked_copy.hpp"

namespace orv::engine {

// The top-level names an archive's unpacking writes, or why it must not be
// unpacked.
using CheckedEntries = Result<std::vector<std::string>>;

// Reads the archive's entry list (libarchive, nothing written) with only the
// format and the compression its lower-cased name calls for, as tar reads it
// (engine/archive_reading.hpp), and puts every entry to the archive rule
// (engine/archive_rule.hpp); since tar cannot leave an entry out, an entry
// the rule does not accept refuses the archive, as does content of another
// shape than the name says.
CheckedEntries check_archive_entries(const std::string& archive, const ArchiveRuleOptions& options = {});

// Empties and recreates `runtime`, then unpacks `archive` into it with the
// command its lower-cased name calls for; the copy counts only once that has
// finished (engine/unfinished.hpp) and what it left on disk has passed the
// check of engine/unpacked_copy.hpp: a copy that fails it is removed, `log`
// is told what was found, and that is the error. The entry check comes first,
// before the folder is touched: `entries_checked` is its result when the
// caller has already run it on this file (it then is not read twice).
Status extract_into_runtime(const std::string& archive, const std::string& runtime,
                            const CheckedEntries* entries_checked = nullptr, const LogLine& log = {});

}  // namespace orv::engine
