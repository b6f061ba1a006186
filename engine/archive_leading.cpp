#include "engine/archive_leading.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace orv::engine {
namespace {

constexpr std::string_view kZstd("\x28\xB5\x2F\xFD", 4);
constexpr std::string_view kGzip("\x1F\x8B", 2);
constexpr std::string_view kZipEntry("PK\x03\x04", 4);
constexpr std::string_view kZipEmpty("PK\x05\x06", 4);

// The magic numbers GNU tar 1.34 takes for a compression when it is given no
// compression option (its table in buffer.c), in its order.
constexpr std::string_view kTarGuesses[] = {
    std::string_view("\x1F\x9D", 2),                  // compress
    kGzip,                                            // gzip
    std::string_view("BZh", 3),                       // bzip2
    std::string_view("LZIP", 4),                      // lzip
    std::string_view("\xFFLZMA", 5),                  // lzma
    std::string_view("\x5D\x00\x00", 3),              // lzma
    std::string_view("\x89LZO", 4),                   // lzop
    std::string_view("\xFD" "7zXZ", 5),               // xz
    kZstd,                                            // zstd
};

bool begins_with(std::string_view head, std::string_view magic) { return head.substr(0, magic.size()) == magic; }

// A zstd skippable frame: 5? 2A 4D 18, which zstd and libarchive step over.
bool skippable_frame(std::string_view head) {
    return head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0u) == 0x50u && head.substr(1, 3) == "\x2A\x4D\x18";
}

bool taken_for_compression(std::string_view head) {
    if (skippable_frame(head)) return true;
    return std::any_of(std::begin(kTarGuesses), std::end(kTarGuesses),
                       [&](std::string_view magic) { return begins_with(head, magic); });
}

// GNU tar reads the file as a bare tar when its first block carries the
// ustar magic at 257 ("ustar\0" or "ustar  \0") and a valid checksum. Any
// "ustar" there counts: a sound compressed stream never has it there, and the
// checksum is the attacker's to make right.
bool tar_header_first(std::string_view head) { return head.size() >= 262 && head.substr(257, 5) == "ustar"; }

std::string first_bytes(std::string_view head) {
    if (head.empty()) return "no tiene contenido";
    std::string out = "empieza con";
    for (unsigned char c : head.substr(0, 4)) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", c);
        out += hex;
    }
    return out;
}

}  // namespace

Status check_leading_bytes(std::string_view head, const ArchiveReading& reading) {
    bool begins_right = false;
    if (reading.format == ArchiveReading::Format::Zip) {
        begins_right = begins_with(head, kZipEntry) || begins_with(head, kZipEmpty);
    } else {
        for (ArchiveLayer layer : reading.layers) {
            if (layer == ArchiveLayer::Zstd && begins_with(head, kZstd)) begins_right = true;
            if (layer == ArchiveLayer::Gzip && begins_with(head, kGzip)) begins_right = true;
            // A bare tar is read as one only when nothing in its first bytes
            // tells tar to decompress it.
            if (layer == ArchiveLayer::None && !head.empty() && !taken_for_compression(head)) return success();
        }
    }
    if (!begins_right)
        return fail("archivo inseguro: el archivo no empieza como " + expected_content(reading) + " (" +
                    first_bytes(head) + ")");
    if (tar_header_first(head)) return fail("archivo inseguro: el primer bloque del archivo se puede leer como una cabecera tar");
    return success();
}

}  // namespace orv::engine
