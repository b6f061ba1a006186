#pragma once
// What an archive's entries declare they will write, in the terms a disk
// counts: files with their sizes, folders and links, each taking an inode,
// and each file taking whole blocks. Filled in entry by entry by the entry
// check (engine/archive_rule.hpp); read by the room check
// (engine/disk_room.hpp) and, for the bytes, by the walk over what was
// written (engine/unpacked_copy.hpp). Pure; no shared state.
#include <array>
#include <cstdint>
#include <optional>

namespace orv::engine {

// a + b, held at the largest value rather than wrapping around.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// a * b, held likewise.
inline std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

struct DeclaredContent {
    // Regular files that hold data of their own (a hard link holds none).
    std::uint64_t files = 0;
    // Folders the unpacking makes: named by an entry or implied by a path.
    std::uint64_t folders = 0;
    // Symbolic and hard links.
    std::uint64_t links = 0;
    // Files that declare at least one byte.
    std::uint64_t files_with_data = 0;
    // The sizes the files declare, in total; false once a file did not
    // declare one (its bytes are then not known, which is not zero).
    std::uint64_t known_bytes = 0;
    bool sizes_known = true;
    // For each block size 2^k (k from 0 to kLargestShift), the blocks the
    // files take, each file rounded up to whole blocks.
    static constexpr int kLargestShift = 24;
    std::array<std::uint64_t, kLargestShift + 1> blocks_by_shift{};

    // Counts one regular file of `size` bytes, none when it declares none.
    void add_file(std::optional<std::uint64_t> size);

    // The bytes the files declare in total; none when one did not declare.
    std::optional<std::uint64_t> file_bytes() const {
        return sizes_known ? std::optional<std::uint64_t>(known_bytes) : std::nullopt;
    }
    // Entries that take an inode each (a hard link is counted too: the
    // figure errs on the side of room).
    std::uint64_t entries() const { return add_saturating(add_saturating(files, folders), links); }
    // The files' declared sizes, each rounded up to whole blocks of
    // `block_bytes` (saturating). For a block size that is not a power of
    // two up to 2^kLargestShift, a bound: each file with data one block more.
    std::uint64_t file_bytes_in_blocks(std::uint64_t block_bytes) const;
};

}  // namespace orv::engine
