#pragma once
// How an engine archive is read for its entry check: with the one container
// format and the one compression layer the unpacker will use, never with
// libarchive's guesses. A reader that guesses can see a different archive in
// the same bytes (a tar inside a uuencoded gzip inside zstd) than `tar` sees,
// and then the check would pass entries that `tar` never writes while `tar`
// writes entries the check never saw.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct archive;

namespace orv::engine {

enum class ArchiveLayer { None, Gzip, Zstd };

struct ArchiveReading {
    enum class Format { Tar, Zip };
    Format format = Format::Tar;
    // What the content may be wrapped in: exactly one of these, once
    // (None: not compressed at all).
    std::vector<ArchiveLayer> layers;
};

// What a (lower-case) archive name says it holds: ".tar.zst"/".tzst" a tar in
// zstd, ".tgz"/".tar.gz" a tar in gzip, ".tar" a bare tar, ".zip" a zip.
// None for any other name.
std::optional<ArchiveReading> reading_for_name(std::string_view lower_name);

// Gives a new reader that format and those layers' filters, and nothing else.
void limit_reader(archive* reader, const ArchiveReading& reading);
// Only those layers' filters.
void limit_filters(archive* reader, const ArchiveReading& reading);

// What the reading calls for, in the refusals' words: "un tar comprimido una
// sola vez con zstd", "un tar sin comprimir o comprimido una sola vez con
// gzip o ...".
std::string expected_content(const ArchiveReading& reading);

// After the reader is opened: the layers it found are exactly one of those
// allowed. A second layer, or a bare archive where a compressed one was
// named, refuses the archive.
Status check_reader_layers(archive* reader, const ArchiveReading& reading);

}  // namespace orv::engine
