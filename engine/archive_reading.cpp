#include "engine/archive_reading.hpp"

#include <archive.h>

#include <string>

namespace orv::engine {
namespace {

int filter_code(ArchiveLayer layer) {
    switch (layer) {
        case ArchiveLayer::Gzip:
            return ARCHIVE_FILTER_GZIP;
        case ArchiveLayer::Zstd:
            return ARCHIVE_FILTER_ZSTD;
        case ArchiveLayer::None:
            break;
    }
    return ARCHIVE_FILTER_NONE;
}

std::string described(ArchiveLayer layer) {
    switch (layer) {
        case ArchiveLayer::Gzip:
            return "comprimido una sola vez con gzip";
        case ArchiveLayer::Zstd:
            return "comprimido una sola vez con zstd";
        case ArchiveLayer::None:
            break;
    }
    return "sin comprimir";
}

}  // namespace

std::optional<ArchiveReading> reading_for_name(std::string_view name) {
    using Format = ArchiveReading::Format;
    if (name.ends_with(".tar.zst") || name.ends_with(".tzst")) return ArchiveReading{Format::Tar, {ArchiveLayer::Zstd}};
    if (name.ends_with(".tgz") || name.ends_with(".tar.gz")) return ArchiveReading{Format::Tar, {ArchiveLayer::Gzip}};
    if (name.ends_with(".tar")) return ArchiveReading{Format::Tar, {ArchiveLayer::None}};
    if (name.ends_with(".zip")) return ArchiveReading{Format::Zip, {ArchiveLayer::None}};
    return std::nullopt;
}

void limit_filters(archive* reader, const ArchiveReading& reading) {
    for (ArchiveLayer layer : reading.layers) {
        if (layer == ArchiveLayer::Gzip) archive_read_support_filter_gzip(reader);
        if (layer == ArchiveLayer::Zstd) archive_read_support_filter_zstd(reader);
    }
}

void limit_reader(archive* reader, const ArchiveReading& reading) {
    limit_filters(reader, reading);
    if (reading.format == ArchiveReading::Format::Zip)
        archive_read_support_format_zip(reader);
    else
        archive_read_support_format_tar(reader);
}

std::string expected_content(const ArchiveReading& reading) {
    std::string expected;
    for (ArchiveLayer layer : reading.layers) {
        if (!expected.empty()) expected += " o ";
        expected += described(layer);
    }
    return std::string("un ") + (reading.format == ArchiveReading::Format::Zip ? "zip" : "tar") + " " + expected;
}

Status check_reader_layers(archive* reader, const ArchiveReading& reading) {
    // The reader counts the bare file itself as the last layer.
    const int count = archive_filter_count(reader);
    bool allowed = false;
    for (ArchiveLayer layer : reading.layers) {
        const int wanted = layer == ArchiveLayer::None ? 1 : 2;
        if (count == wanted && archive_filter_code(reader, 0) == filter_code(layer)) allowed = true;
    }
    if (allowed) return success();

    // The reader numbers its layers from the innermost; they are named from the outside in.
    std::string found;
    for (int i = count - 2; i >= 0; --i) {
        if (!found.empty()) found += ", ";
        const char* name = archive_filter_name(reader, i);
        found += name ? name : "?";
    }
    return fail("archivo inseguro: el contenido no es " + expected_content(reading) + " (capas: " +
                (found.empty() ? "ninguna" : found) + ")");
}

}  // namespace orv::engine
