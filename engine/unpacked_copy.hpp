#pragma once
// What an unpacking left on disk, checked again before the copy counts. The
// entry check reads the archive; the unpacker writes what it reads itself,
// and the two can differ (a reader quirk, a tool that reads the bytes
// otherwise). So once the unpacker is done, the folder itself is walked,
// links never followed: no link may lead out of it or to the launcher's own
// names beside the engine, nothing may be a FIFO, a socket or a device, no
// regular file may be setuid or setgid or be a hard link to a file outside
// the copy, and the launcher's own names must be what they were before.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orv::engine {

// Bounds on one walk, so that a huge or pathological tree ends it early
// (as a finding) instead of holding the launcher.
struct CopyCheckLimits {
    // Names looked at in one walk (the copy; the launcher's names apart).
    std::size_t max_entries = 200'000;
    // Folder levels below the destination.
    int max_depth = 64;
    // Links followed while resolving one link, as the kernel allows.
    int max_link_hops = 40;
    // Name components looked up for all the copy's links together.
    std::size_t max_steps = 2'000'000;
};

// One name as found on disk, its links not followed.
struct NameIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;  // the S_IFMT bits
    timespec changed{};  // st_ctim: any write or new name inside changes it
    bool operator==(const NameIdentity& o) const {
        return device == o.device && inode == o.inode && type == o.type && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// The destination as it was just before the unpacker ran.
struct FolderBefore {
    std::string folder;
    // The launcher's names in the folder (the record of an unfinished
    // unpacking always among them).
    std::vector<std::string> reserved;
    // Every top-level name then present, with its identity.
    std::map<std::string, NameIdentity> top;
    // The launcher's names and everything below them, by relative path.
    std::map<std::string, NameIdentity> launcher;
    // False when the limits cut that listing short: then only the top-level
    // names of the launcher's are compared.
    bool launcher_whole = true;
};

// Notes the folder's names before the unpacker writes into it. Call it once
// the record of the unpacking is written.
FolderBefore note_folder_before(const std::string& folder, const std::vector<std::string>& reserved,
                                const CopyCheckLimits& limits = {});

struct CopyVerdict {
    // Empty: the copy is sound. Else what was found first, in Spanish
    // ("lib/pipe es un FIFO").
    std::string finding;
    // The top-level names the unpacking wrote, the launcher's never among
    // them: those listed as written, those new, replaced or written into
    // since `before`, and any holding a finding.
    std::vector<std::string> names;
    bool sound() const { return finding.empty(); }
};

// Walks what the unpacking left in `before.folder`; `written` are the
// top-level names the entry check saw the archive write.
CopyVerdict check_unpacked_copy(const FolderBefore& before, const std::vector<std::string>& written,
                                const CopyCheckLimits& limits = {});

// Where a product's log line goes.
using LogLine = std::function<void(const std::string& line)>;

// The one call a product makes once its unpacker has finished, before the
// copy counts: a sound copy passes; one that is not is removed (its names,
// never the launcher's), its record with it, `log` is told what was found,
// and the error is "copia insegura: <finding>", for the product to go on as
// for any archive the entry check refused.
Status settle_unpacked_copy(const FolderBefore& before, const std::vector<std::string>& written, const LogLine& log,
                            const CopyCheckLimits& limits = {});

}  // namespace orv::engine
