#pragma once
// Release archives for the staging folder's tests: releases whose folders
// carry modes that lock their owner out or let anybody write, and one that a
// second pass of tar over the first's leftovers takes; and the stand-in tools
// that fail an unpacking's first pass or its zstd stage.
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

// A release (the engine `engine` at bin/ollama) on which one clean pass of
// GNU tar fails: a hard link `a` to itself (nothing to link to yet), then `a`
// to the engine. A second pass over what the first left takes it whole, as
// `a` is there by then.
inline std::string relinking_release(const std::string& engine) {
    return build_archive({dir_entry("bin/"), file_entry("bin/ollama", engine, 0755), hardlink_entry("a", "a"),
                          hardlink_entry("a", "bin/ollama")},
                         ArchiveFormat::TarZstd);
}

// A `zstd` that does all the system's does, output included, then fails, as
// one that finds a damaged frame after what came before it.
inline std::string zstd_failing_after_its_data() { return "#!/bin/sh\n/usr/bin/zstd \"$@\"\nexit 1\n"; }

// A `tar` whose pass over the archive file (its first pass) leaves a file
// `planted` in the folder it was given (its last argument) and fails; a pass
// over its standard input (the zstd fallback's) first writes what that folder
// holds, one name a line, to `listing`, then runs the system's tar.
inline std::string tar_leaving_a_file_on_its_first_pass(const std::string& listing) {
    return "#!/bin/sh\nfor a; do to=\"$a\"; done\n"
           "if [ \"$2\" = - ]; then ls -A \"$to\" > '" + listing + "'; exec /usr/bin/tar \"$@\"; fi\n"
           "echo planted > \"$to/planted\"\nexit 2\n";
}

}  // namespace orv::test
