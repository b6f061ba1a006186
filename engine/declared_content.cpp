/*
 * Gathers per-entry figures so that the block usage for any power-of-two block size up to 2^24 can
 * be read later without revisiting the entries.
 */
#include "engine/declared_content.hpp"

namespace orv::engine {

void DeclaredContent::add_file(std::optional<std::uint64_t> size) {
    ++files;
    if (!size) {
        sizes_known = false;
        return;
    }
    if (*size == 0) return;
    ++files_with_data;
    known_bytes = add_saturating(known_bytes, *size);
    // Example: 5000 bytes at k = 12 gives 5000 >> 12 = 1, plus 1 for the remainder, so 2 blocks of
    // 4096.
    for (int k = 0; k <= kLargestShift; ++k) {
        const std::uint64_t partial = (*size & ((std::uint64_t{1} << k) - 1)) != 0 ? 1 : 0;
        blocks_by_shift[static_cast<std::size_t>(k)] =
            add_saturating(blocks_by_shift[static_cast<std::size_t>(k)], (*size >> k) + partial);
    }
}

std::uint64_t DeclaredContent::file_bytes_in_blocks(std::uint64_t block_bytes) const {
    // Blocks of 0 or 1 byte round nothing, so the plain total is returned.
    if (block_bytes <= 1) return known_bytes;
    for (int k = 1; k <= kLargestShift; ++k)
        if (block_bytes == std::uint64_t{1} << k)
            return times_saturating(blocks_by_shift[static_cast<std::size_t>(k)], block_bytes);
    // Rounding a file up adds less than one block to its size.
    return add_saturating(known_bytes, times_saturating(files_with_data, block_bytes - 1));
}

}  // namespace orv::engine
