#pragma once
// What an unpacking wrote, judged on disk before it may land. The entry check
// reads the archive; the unpacker writes what it reads itself, and the two
// can differ (a reader quirk, a tool that reads the bytes otherwise). So once
// the unpacker is done, its staging folder (engine/unfinished.hpp) is walked,
// links never followed, and made sane as it goes: every folder gets its
// owner's read, write and search rights, nothing keeps group or other write,
// and folders lose their setuid, setgid and sticky bits. The copy is refused
// when anything in it is a FIFO, a socket or a device; a regular file is
// setuid or setgid or has a hard link outside the copy; a link leads out of
// the copy as it will stand in its place, or to the launcher's own names
// there; a top-level name is one of the launcher's; or its files hold more
// bytes than the archive declared. The files' modes are made sane only once
// the whole copy has passed. What then lands is exactly what was judged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engine/unfinished.hpp"

namespace orv::engine {

// Bounds on one walk, so that a huge or pathological tree ends it early
// (as a finding) instead of holding the launcher.
struct CopyCheckLimits {
    // Names looked at in one walk.
    std::size_t max_entries = 200'000;
    // Folder levels below the staging folder.
    int max_depth = 64;
    // Links followed while resolving one link, as the kernel allows.
    int max_link_hops = 40;
    // Name components looked up for all the copy's links together.
    std::size_t max_steps = 2'000'000;
};

struct CopyVerdict {
    // Empty: the copy is sound. Else what was found first, in Spanish
    // ("lib/pipe es un FIFO").
    std::string finding;
    bool sound() const { return finding.empty(); }
};

// Walks the copy in `staging` that is to land in `place`, making its modes
// sane. `declared_bytes` is the total size of the archive's files, 0 when
// it declares none (then no byte may be written); none when it is not known
// (then nothing bounds the size). Every verdict on the copy's files is
// reached before any file's mode is changed, so a refused copy leaves every
// file as it found it, a file that has a name outside the copy too; only the
// folders are opened to their owner as the walk goes, to be read. A system
// cause is worded in the product's spelling (`accents`).
CopyVerdict check_unpacked_copy(const CopyPlace& place, const std::string& staging,
                                std::optional<std::uint64_t> declared_bytes, bool accents,
                                const CopyCheckLimits& limits = {});

// Where a product's log line goes.
using LogLine = std::function<void(const std::string& line)>;

// The one call a product makes once its unpacker has finished, before the
// copy lands: a sound copy passes; one that is not is removed with its
// staging folder, `log` is told what was found, and the error is
// "copia insegura: <finding>", for the product to go on as for any archive
// the entry check refused.
Status settle_unpacked_copy(const CopyPlace& place, const std::string& staging,
                            std::optional<std::uint64_t> declared_bytes, const LogLine& log, bool accents,
                            const CopyCheckLimits& limits = {});

}  // namespace orv::engine
