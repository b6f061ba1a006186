#pragma once
// Unpacking the portable engine's archive with the system's tar, after
// checking that no entry can land outside its folder, into a folder of its
// own, judged on disk before it replaces the runtime folder.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/archive_rule.hpp"
#include "engine/declared_content.hpp"
#include "engine/unpacked_copy.hpp"
#include "launcher/run.hpp"

namespace orv::engine {

// What the entry check found in an archive it lets be unpacked.
struct CheckedArchive {
    // The top-level names its unpacking writes.
    std::vector<std::string> names;
    // What its entries declare they write: the bytes bound what the
    // unpacking may write, and the whole must fit on the disk.
    DeclaredContent declared;
};

// What the archive holds, or why it must not be unpacked.
using CheckedEntries = Result<CheckedArchive>;

// Reads the archive's entry list once (nothing written) with only the format
// and the compression its lower-cased name calls for, as tar reads it
// (engine/archive_reading.hpp, engine/archive_scan.hpp: its leading bytes and
// every header tar would read otherwise included), and puts every entry to
// the archive rule (engine/archive_rule.hpp); since tar cannot leave an entry
// out, an entry the rule does not accept refuses the archive, as does content
// of another shape than the name says. A system cause is worded in the
// product's spelling (`accents`).
CheckedEntries check_archive_entries(const std::string& archive, const ArchiveRuleOptions& options = {},
                                     bool accents = false);

// Unpacks `archive` with the command its lower-cased name calls for into a
// fresh staging folder beside `runtime` (engine/unfinished.hpp); only a copy
// that passes the check of engine/unpacked_copy.hpp then replaces the runtime
// folder, by renames. A copy that fails it is removed, `log` is told what was
// found, and that is the error; on any failure the runtime folder stays as it
// was. A zstd archive that `tar --zstd` fails on is unpacked again through
// `zstd -dc | tar -xf -` into a fresh, empty staging folder (the first one
// removed), and counts only when zstd and tar both succeeded. The entry check
// comes first, before anything is written:
// `entries_checked` is its result when the caller has already run it on this
// file (it then is not read twice). Then the archive's declared sizes must
// fit on the disk of `runtime` with `room` to spare (engine/disk_room.hpp),
// also before anything is written.
Status extract_into_runtime(const std::string& archive, const std::string& runtime,
                            const CheckedEntries* entries_checked = nullptr, const LogLine& log = {},
                            const launcher::UnpackRoom& room = {});

}  // namespace orv::engine
