#pragma once
// Unpacking the portable engine's archive into the runtime folder with the
// system's tar, after checking that no entry can land outside that folder.
#include <string>

#include "core/result.hpp"

namespace orv::engine {

// Reads the archive's entry list (libarchive, nothing written) and fails when
// an entry could be written outside the folder it is unpacked into: an
// absolute name, a name with "..", or a symbolic or hard link that resolves
// outside (following the archive's own links).
Status check_archive_entries(const std::string& archive);

// Empties and recreates `runtime`, then unpacks `archive` into it with the
// command its lower-cased name calls for. The entry check comes first, before
// the folder is touched: `entries_checked` is its result when the caller has
// already run it on this file (it then is not read twice).
Status extract_into_runtime(const std::string& archive, const std::string& runtime,
                            const Status* entries_checked = nullptr);

}  // namespace orv::engine
