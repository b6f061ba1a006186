#pragma once
// Release archives for the staging folder's tests, built byte by byte where
// libarchive's writer cannot say what they must say: a tar whose global pax
// headers make GNU tar write other names than a libarchive reader sees (a
// link to a user's file, then a hard link to nothing, so that tar fails
// half way), and releases whose folders carry modes that lock their owner
// out or let anybody write.
#include <archive.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/archive_builder.hpp"

namespace orv::test {

// One 512-byte ustar header. `type` is the typeflag ('0' file, '1' hard
// link, '2' symbolic link, '5' folder, 'g' global pax header).
inline std::string ustar_header(const std::string& name, char type, std::size_t size, unsigned mode = 0644,
                                const std::string& link = "") {
    if (name.size() >= 100 || link.size() >= 100) throw std::runtime_error("ustar name too long: " + name);
    std::string h(512, '\0');
    auto octal = [&h](std::size_t at, std::size_t width, unsigned long long value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), value);
        h.replace(at, width - 1, buf, width - 1);
    };
    h.replace(0, name.size(), name);
    octal(100, 8, mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 1700000000);
    h[156] = type;
    h.replace(157, link.size(), link);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    h.replace(148, 6, chk, 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

// `data` padded to whole 512-byte blocks.
inline std::string blocks(const std::string& data) {
    std::string out = data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

// One pax record, "<length> <key>=<value>\n", its length counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// A global pax header carrying `records` for every entry after it.
inline std::string global_header(const std::string& records) {
    return ustar_header("pax_global_header", 'g', records.size()) + blocks(records);
}

// The end of a tar: two empty blocks.
inline std::string tar_end() { return std::string(1024, '\0'); }

// `bytes` in one zstd frame (libarchive's raw writer).
inline std::string zstd_wrapped(const std::string& bytes) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_zstd(a);
    archive_write_set_bytes_in_last_block(a, 1);
    auto writer = [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
        return static_cast<la_ssize_t>(len);
    };
    if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A release (.tar.zst) that a libarchive reader sees as a harmless link
// bin/notes.txt -> readme.txt and a hard link bin/readme.txt -> bin/notes.txt,
// while GNU tar, applying the global headers, writes `link_name` as a link
// to `target` (a user's file, by its absolute name) and then fails on a hard
// link to a name that does not exist.
inline std::string tar_failing_midway_release(const std::string& link_name, const std::string& target) {
    std::string tar = global_header(pax_record("path", link_name) + pax_record("linkpath", target));
    tar += ustar_header("bin/notes.txt", '2', 0, 0777, "readme.txt");
    // Empty values take the global names back for what follows.
    tar += global_header(pax_record("path", "") + pax_record("linkpath", "no-such-name"));
    tar += ustar_header("bin/readme.txt", '1', 0, 0644, "bin/notes.txt");
    tar += tar_end();
    return zstd_wrapped(tar);
}

// A working release (the engine `engine` at bin/ollama) whose folders carry
// the given modes: the archive's own "./" (`top`, applied by tar to the
// folder it unpacks into), bin/ and lib/; its files writable by anybody.
inline std::string odd_modes_release(const std::string& engine, int top, int bin, int lib) {
    std::vector<ArchiveEntry> entries{dir_entry("./"),
                                      dir_entry("bin/"),
                                      file_entry("bin/ollama", engine, 0777),
                                      dir_entry("lib/"),
                                      dir_entry("lib/ollama/"),
                                      file_entry("lib/ollama/libggml.so", "library", 0666)};
    entries[0].mode = top;
    entries[1].mode = bin;
    entries[3].mode = lib;
    entries[4].mode = 02777;
    return build_archive(entries, ArchiveFormat::TarZstd);
}

}  // namespace orv::test
