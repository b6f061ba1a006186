#pragma once
// The hostile archives every product must refuse whole, before anything is
// written: entries that are not files, folders or links, a setuid file, links
// that lead outside in the shapes a per-name check misses, and names and link
// targets of pathological length. Each with the refusal's text.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/archive_builder.hpp"

namespace orv::test {

struct HostileArchive {
    std::string what;
    std::vector<ArchiveEntry> entries;
    std::string message;
    ArchiveFormat format = ArchiveFormat::TarZstd;
};

// `count` components "a" joined by "/".
inline std::string deep_name(int count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out.push_back('a');
    }
    return out;
}

inline std::vector<HostileArchive> hostile_archives(const std::string& engine) {
    const std::string leaves = " apunta fuera de la carpeta del motor";
    const std::string not_kind = " no es un archivo, una carpeta ni un enlace";
    const std::string deep = deep_name(64000);
    std::vector<ArchiveEntry> through_long_link{symlink_entry("l", deep_name(8000))};
    for (int i = 0; i < 100; ++i) through_long_link.push_back(file_entry("l/f" + std::to_string(i), "x"));
    return {
        {"fifo", {file_entry("bin/ollama", engine, 0755), fifo_entry("active_model.txt")},
         "archivo inseguro: la entrada active_model.txt" + not_kind},
        {"character device", {file_entry("bin/ollama", engine, 0755), char_device_entry("lib/null")},
         "archivo inseguro: la entrada lib/null" + not_kind},
        {"block device", {file_entry("bin/ollama", engine, 0755), block_device_entry("lib/disk")},
         "archivo inseguro: la entrada lib/disk" + not_kind},
        {"socket", {file_entry("bin/ollama", engine, 0755), socket_entry("lib/sock")},
         "archivo inseguro: la entrada lib/sock" + not_kind, ArchiveFormat::CpioZstd},
        {"setuid file", {dir_entry("bin/"), file_entry("bin/ollama", engine, 04755)},
         "archivo inseguro: la entrada bin/ollama pide permisos especiales (setuid, setgid o sticky)"},
        // c/root is d/root on disk: a link to the root folder.
        {"link named through a link", {dir_entry("d/"), symlink_entry("c", "d"), symlink_entry("c/root", "/")},
         "archivo inseguro: el enlace c/root" + leaves},
        // h becomes a second link with sub/l's target, read from the top.
        {"hard link to a link", {dir_entry("sub/"), symlink_entry("sub/l", "../x"), hardlink_entry("h", "sub/l")},
         "archivo inseguro: el enlace h" + leaves},
        {"link given twice", {symlink_entry("l", ".."), file_entry("l/escaped", "x"), symlink_entry("l", "a")},
         "archivo inseguro: el enlace l" + leaves},
        {"the same link name again", {dir_entry("a/"), symlink_entry("l", "a"), symlink_entry("l", "a/b")},
         "archivo inseguro: la entrada l reemplaza un enlace"},
        {"64,000-part name", {file_entry(deep, "x")},
         "archivo inseguro: la entrada " + deep.substr(0, 200) + "... tiene un nombre demasiado largo"},
        {"100 entries through an 8,000-part link target", through_long_link,
         "archivo inseguro: el enlace l tiene un destino demasiado largo"},
    };
}

// Text in the traditional uuencoding: lines of up to 45 bytes, each led by
// its length, a zero group written as '`'.
inline std::string uuencoded(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 45) {
        const std::size_t n = std::min<std::size_t>(45, bytes.size() - at);
        out.push_back(static_cast<char>(32 + n));
        for (std::size_t i = 0; i < n; i += 3) {
            unsigned group = 0;
            for (std::size_t k = 0; k < 3; ++k)
                group = (group << 8) | (i + k < n ? static_cast<unsigned char>(bytes[at + i + k]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6) {
                const unsigned six = (group >> shift) & 63u;
                out.push_back(six ? static_cast<char>(32 + six) : '`');
            }
        }
        out.push_back('\n');
    }
    return out;
}

// A gzip stream of nothing: header, an empty final block, CRC and size 0.
inline std::string empty_gzip_stream() {
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12) + std::string(8, '\0');
}

// The name of a decoy first entry: a uuencoded file holding an empty gzip
// stream. A reader that guesses its filters takes the whole tar for that
// and finds no entry at all; tar sees a file of an odd name and goes on.
inline std::string decoy_entry_name() { return "begin 644 a\n" + uuencoded(empty_gzip_stream()) + "`\nend\n"; }

// A release archive (.tar.zst) that a guessing reader finds empty while tar
// unpacks all of it: the engine, a link to `outside_file` by its absolute
// name, a link climbing ten folders up to `climbed_to` (an absolute path),
// a FIFO, and files onto the launcher's models folder and ownership file.
inline std::string decoy_release_archive(const std::string& engine, const std::string& outside_file,
                                         const std::string& climbed_to) {
    std::string climb;
    for (int i = 0; i < 10; ++i) climb += "../";
    return build_archive({file_entry(decoy_entry_name(), ""), file_entry("bin/ollama", engine, 0755),
                          symlink_entry("lib/outside", outside_file), symlink_entry("lib/climb", climb + climbed_to.substr(climbed_to.starts_with('/') ? 1 : 0)),
                          fifo_entry("lib/pipe"), file_entry("models/planted", "from the archive"),
                          file_entry("owned.pid", "1\n")},
                         ArchiveFormat::TarZstd);
}

}  // namespace orv::test
