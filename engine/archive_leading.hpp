#pragma once
// An engine archive's first bytes must say what its name says, in a way no
// unpacker can read otherwise. GNU tar given no compression option (Chorvin's
// `tar -xf`) guesses from the first block: a valid tar header there makes it
// read the file as a bare tar, whatever follows; otherwise a compression's
// magic number makes it decompress. The zstd program and libarchive also skip
// zstd's skippable frames. So a file whose first block is at once a skippable
// frame and a tar header is one archive to the check and another to tar.
// Pure functions; safe from any thread.
#include <cstddef>
#include <string_view>

#include "core/result.hpp"
#include "engine/archive_reading.hpp"

namespace orv::engine {

// How many leading bytes the check looks at: one tar block.
inline constexpr std::size_t kLeadingBytes = 512;

// `head` is the archive's first kLeadingBytes bytes (fewer when the file is
// shorter). Passes when the file begins with the magic number of one of the
// reading's layers (zstd 28 B5 2F FD, gzip 1F 8B; a zip its local header or,
// empty, its end record) and its first block is nothing tar takes for a tar
// header; or, where a bare tar is allowed, when it begins with none of the
// magic numbers GNU tar 1.34 takes for a compression (compress, gzip, bzip2,
// lzip, lzma, lzop, xz, zstd) nor a zstd skippable frame.
Status check_leading_bytes(std::string_view head, const ArchiveReading& reading);

}  // namespace orv::engine
