#pragma once
// Whether an engine archive fits on the disk before anything of it is
// written: a small archive may declare gigabytes (a file of zeros compresses
// to almost nothing), and many tiny files take far more of a disk than their
// bytes (each takes whole blocks and an inode). An unpacking that fills the
// disk, or takes its last inode, leaves the user's other programs without
// room. The archive's entries as the disk counts them, plus a margin, must
// fit in what an ordinary user may still write there; the figures for root
// are the same, so that the blocks and inodes the system keeps for itself
// stay free too.
// Safe from any thread.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "engine/declared_content.hpp"
#include "launcher/run.hpp"
#include "platform/system_info.hpp"

namespace orv::engine {

// The bytes the entries take on a disk with blocks of `block_bytes`: each
// file's declared size rounded up to whole blocks, one block for each
// folder and each link (saturating). A file whose size is not declared is
// counted as its inode only.
std::uint64_t bytes_on_disk(const DeclaredContent& declared, std::uint64_t block_bytes);

// Success when bytes_on_disk + `room.margin_bytes` fit in the free blocks,
// and, where the file system counts inodes (`disk.inodes` not 0), the
// entries + `room.margin_files` fit in the free inodes. Else
// "no cabe en el disco: necesita <N> MiB y quedan <M> MiB libres" (the need
// rounded up, the free space down, so the two figures always differ), or
// "no caben sus archivos en el disco: necesita <N> y quedan <M> libres".
Status room_for_unpacking(const DeclaredContent& declared, const launcher::UnpackRoom& room,
                          const platform::DiskFigures& disk);

// Reads the figures of the file system that holds `folder` (the nearest
// folder on its path that exists: the unpacking may not have made it yet)
// through `room.disk`, or the system's figures when that is empty, and
// decides with room_for_unpacking. Figures that cannot be read refuse too:
// "no se pudo leer el espacio libre de <folder>: <cause>", the cause in the
// product's spelling (`accents`).
Status check_disk_room(const std::string& folder, const DeclaredContent& declared, const launcher::UnpackRoom& room,
                       bool accents);

}  // namespace orv::engine
