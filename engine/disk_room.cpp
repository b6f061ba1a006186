/*
 * Turns an archive's declared content into the blocks and inodes it needs, compares them with a
 * file system's free figures, and builds the refusal texts. check_disk_room gathers the figures
 * through an injected reader or from the system, and room_for_unpacking decides.
 */
#include "engine/disk_room.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/os_error.hpp"

namespace orv::engine {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// `path` itself when it exists, else its nearest existing parent.
std::string nearest_existing(const std::string& path) {
    std::filesystem::path at(path);
    struct stat st {};
    // Example: for "/data/new/x" where only "/data" exists, the walk stops at "/data". It also
    // stops at "/", or at the first part of a relative path, which has no parent.
    while (::stat(at.c_str(), &st) != 0 && at.has_relative_path() && at.has_parent_path() && at != at.parent_path())
        at = at.parent_path();
    return at.string();
}

Result<platform::DiskFigures> system_figures(const std::string& folder, bool accents) {
    int cause = 0;
    const auto figures = platform::disk_figures(folder, &cause);
    // The system's cause code is turned into text in the product's spelling.
    if (!figures) return fail(platform::os_cause(cause, accents));
    return *figures;
}

// "quedan N <unit> libres", or the singular for one.
std::string left(std::uint64_t n, const std::string& unit) {
    const std::string shown = unit.empty() ? "" : " " + unit;
    // An empty unit leaves out the unit word, as in the inode count.
    return n == 1 ? "queda 1" + shown + " libre" : "quedan " + std::to_string(n) + shown + " libres";
}

}  // namespace

std::uint64_t bytes_on_disk(const DeclaredContent& declared, std::uint64_t block_bytes) {
    // A block size of 0 is taken as 1, so files count their bytes unrounded and each folder or
    // link counts one byte.
    const std::uint64_t block = block_bytes == 0 ? 1 : block_bytes;
    return add_saturating(declared.file_bytes_in_blocks(block),
                          times_saturating(add_saturating(declared.folders, declared.links), block));
}

Status room_for_unpacking(const DeclaredContent& declared, const launcher::UnpackRoom& room,
                          const platform::DiskFigures& disk) {
    const std::uint64_t need = add_saturating(bytes_on_disk(declared, disk.block_bytes), room.margin_bytes);
    const std::uint64_t free_bytes = times_saturating(disk.free_blocks, disk.block_bytes);
    if (need > free_bytes) {
        // Example: a need of 10.5 MiB shows as 11, while 3.9 MiB free shows as 3.
        const std::uint64_t need_mib = need / kMiB + (need % kMiB ? 1 : 0);
        return fail("no cabe en el disco: necesita " + std::to_string(need_mib) + " MiB y " +
                    left(free_bytes / kMiB, "MiB"));
    }
    // A file system that counts no inodes (0 in all) makes them as needed.
    if (disk.inodes == 0) return success();
    const std::uint64_t need_files = add_saturating(declared.entries(), room.margin_files);
    if (need_files > disk.free_inodes)
        return fail("no caben sus archivos en el disco: necesita " + std::to_string(need_files) + " y " +
                    left(disk.free_inodes, ""));
    return success();
}

Status check_disk_room(const std::string& folder, const DeclaredContent& declared, const launcher::UnpackRoom& room,
                       bool accents) {
    const std::string measured = nearest_existing(folder);
    // An injected reader in room.disk takes the place of the system's figures.
    const Result<platform::DiskFigures> figures = room.disk ? room.disk(measured) : system_figures(measured, accents);
    if (!figures) return fail("no se pudo leer el espacio libre de " + measured + ": " + figures.error());
    return room_for_unpacking(declared, room, figures.value());
}

}  // namespace orv::engine
