#pragma once
// Whether an engine archive fits on the disk before anything of it is
// written: a small archive may declare gigabytes (a file of zeros compresses
// to almost nothing), and an unpacking that fills the disk to its last byte
// leaves the user's other programs without room. The archive's declared
// sizes in total plus a margin must fit in what an ordinary user may still
// write there; the figure for root is the same, so that the blocks the
// system keeps for itself stay free too.
// Safe from any thread.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/run.hpp"

namespace orv::engine {

// Success when `declared` + `margin` bytes fit in `free_bytes`; else
// "no cabe en el disco: necesita <N> MiB y quedan <M> MiB libres" (the need
// rounded up, the free space down, so the two figures always differ).
Status room_for_unpacking(std::uint64_t declared, std::uint64_t margin, std::uint64_t free_bytes);

// Reads the free space of the file system that holds `folder` (the nearest
// folder on its path that exists: the unpacking may not have made it yet)
// through `room.free_bytes`, or the system's figure when that is empty, and
// decides with `room.margin_bytes`. A free space that cannot be read refuses
// too: "no se pudo leer el espacio libre de <folder>: <cause>", the cause in
// the product's spelling (`accents`).
Status check_disk_room(const std::string& folder, std::uint64_t declared, const launcher::UnpackRoom& room,
                       bool accents);

}  // namespace orv::engine
