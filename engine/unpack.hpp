#pragma once
// Unpacking the portable engine's archive with the system's tar, after
// checking that no entry can land outside its folder, into a folder of its
// own, judged on disk before it replaces the runtime folder.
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

// Unpacks `archive` with the command its lower-cased name calls for into a
// fresh staging folder beside `runtime` (engine/unfinished.hpp); only a copy
// that passes the check of engine/unpacked_copy.hpp then replaces the runtime
// folder, by renames. A copy that fails it is removed, `log` is told what was
// found, and that is the error; on any failure the runtime folder stays as it
// was. The entry check comes first, before anything is written:
// `entries_checked` is its result when the caller has already run it on this
// file (it then is not read twice).
Status extract_into_runtime(const std::string& archive, const std::string& runtime,
                            const CheckedEntries* entries_checked = nullptr, const LogLine& log = {});

}  // namespace orv::engine
