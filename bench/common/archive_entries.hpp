#pragma once
// Entries of the synthetic engine archives the unpacking benchmarks write:
// a regular file whose bytes `fill` makes block by block, and a symbolic link.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv::bench {

// `fill(block, len, done)` writes the next `len` bytes of the file, `done`
// bytes into it.
using BlockFill = std::function<void(char* block, std::size_t len, std::uint64_t done)>;

inline void add_archive_file(archive* a, const std::string& name, std::uint64_t size, const BlockFill& fill) {
    static thread_local std::vector<char> block(1 << 20);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        fill(block.data(), len, done);
        archive_write_data(a, block.data(), len);
        done += len;
    }
    archive_entry_free(e);
}

inline void add_archive_link(archive* a, const std::string& name, const std::string& target) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a, e);
    archive_entry_free(e);
}

}  // namespace orv::bench
