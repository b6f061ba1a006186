#pragma once
// Release archives for the staging folder's tests, built byte by byte where
// libarchive's writer cannot say what they must say: a tar whose global pax
// headers make GNU tar write other names than a libarchive reader sees (a
// link to a user's file, then a hard link to nothing, so that tar fails
// half way), and releases whose folders carry modes that lock their owner
// out or let anybody write.
#include <string>
#include <vector>

#include "tests/engine/archive_builder.hpp"
#include "tests/engine/check_archives.hpp"

namespace orv::test {

// A release (.tar.zst) that a libarchive reader sees as a harmless link
// bin/notes.txt -> readme.txt and a hard link bin/readme.txt -> bin/notes.txt,
// while GNU tar, applying the global headers, writes `link_name` as a link
// to `target` (a user's file, by its absolute name) and then fails on a hard
// link to a name that does not exist.
inline std::string tar_failing_midway_release(const std::string& link_name, const std::string& target) {
    std::string tar = raw_pax('g', {{"path", link_name}, {"linkpath", target}});
    tar += raw_symlink("bin/notes.txt", "readme.txt");
    // Empty values take the global names back for what follows.
    tar += raw_pax('g', {{"path", ""}, {"linkpath", "no-such-name"}});
    tar += raw_header({"bin/readme.txt", '1', 0, "bin/notes.txt"});
    tar += raw_end();
    return compressed(tar, ArchiveFormat::TarZstd);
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
