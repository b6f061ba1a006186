#pragma once
// Release archives for the staging folder's tests: releases whose folders
// carry modes that lock their owner out or let anybody write.
#include <string>
#include <vector>

#include "tests/engine/archive_builder.hpp"

namespace orv::test {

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
