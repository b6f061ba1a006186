#pragma once
// The hostile archives every product must refuse whole, before anything is
// written: entries that are not files, folders or links, a setuid file, links
// that lead outside in the shapes a per-name check misses, and names and link
// targets of pathological length. Each with the refusal's text.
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

}  // namespace orv::test
