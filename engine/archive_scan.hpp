#pragma once
// One reading of an engine archive's entry list, nothing written, that sees
// the archive as its unpacker will: the leading bytes first
// (engine/archive_leading.hpp), then, in a single decompression, every entry
// as libarchive reads it together with the header blocks that led to it,
// judged for what GNU tar would read otherwise
// (engine/tar_header_blocks.hpp).
//
// libarchive offers no hook for the headers it consumes on its own (a global
// pax header, a long name), so the tar is read in two stages: a raw reader
// with the one compression layer decompresses, and a tar reader with no
// filter reads those bytes through a callback. Between the calls to the tar
// reader, its count of consumed bytes (archive_filter_bytes) tells exactly
// where one entry's data ended and where the next one's began; the bytes in
// between are the headers libarchive itself took. The callback keeps a copy
// only of what the tar reader may still need for that: the blocks handed out
// while it reads headers, and the tail of the last one. Data that lies
// between headers is never copied nor parsed, so a regular file whose content
// looks like a tar header is only data, and a header hidden after a large
// entry is still found where libarchive found it. A walk of our own through
// the whole stream would instead have to agree with libarchive on every rule
// of where data ends (pax sizes, sparse maps, link sizes), and a
// disagreement would either hide a header or take data for one.
// Called from one thread at a time per archive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "engine/archive_reading.hpp"

struct archive_entry;

namespace orv::engine {

// Told each entry in archive order, before its data is skipped; a failure
// ends the reading with that failure.
using EntryVisitor = std::function<Status(archive_entry*)>;

struct ScanOptions {
    // The size of each read from the file.
    std::size_t read_block = 1 << 20;
    // Put before the reader's own text when the archive cannot be read.
    std::string unreadable = "archivo no legible: ";
    // The product's spelling of a system cause (Chorvin's has accents).
    bool accents = false;
};

// Reads the archive open at `fd` (from its start; the descriptor's offset is
// changed) with `reading`'s format and layers. A tar's entries are also
// refused when a link or a folder carries data, which tar never reads as
// data. The error is the refusal's text, or the reader's own after
// `options.unreadable`.
Status scan_archive(int fd, const ArchiveReading& reading, const EntryVisitor& visit, const ScanOptions& options = {});

}  // namespace orv::engine
