#pragma once
// Where an unpacking writes, and when its copy counts. Every unpacking writes
// into a fresh folder of its own, the staging folder, that the launcher makes
// for it (mode 0700) in the product's "ollama" folder, on the same file
// system as the copy's place: neither the engine's place nor the launcher's
// own files are ever in the unpacker's reach. Only a copy judged sound on
// disk (engine/unpacked_copy.hpp) is moved into its place, by renames, and
// the staging folder goes last. So the staging folder is the record of an
// unfinished unpacking: one found at a start (the launcher closed or crashed
// meanwhile) is removed whole, its links as links and its folders opened to
// their owner first, and nothing outside it.
//
// The earlier copy stays until the new one is in. Where the file system can
// swap two names in one step, Tallyra's runtime folder trades places with
// the staging folder. Otherwise the landing keeps what it moves out of the
// copy's place in a landing folder (".landing-XXXXXX" beside the staging
// folders): `earlier` holds those entries under their own names, `incoming`
// an empty folder for each name the new copy brings, made before the first
// of them moves in. Once the new copy is whole in place, the landing folder
// is renamed onto a fresh empty staging folder and goes with it. A landing
// folder found under its own name (a move failed, or the launcher stopped
// between two renames) means the landing did not finish: what the new copy
// brought in goes and the earlier copy is put back where it was.
//
// Every rename works on file systems that refuse rename flags (NFS, 9p,
// ecryptfs, FUSE): a rename that must not replace anything then checks that
// its target is absent first (platform/file_tree.hpp).
//
// An earlier version of the launcher unpacked straight into the copy's place
// and left a record there (".unpacking", a list of the names the entry check
// saw). One found now means that copy was cut short, and the unpacker may
// have written names the list lacks: the whole copy goes (Tallyra's runtime
// folder; in the "ollama" folder everything but the launcher's own names),
// moved into a staging folder first and removed from there, the record last.
// The record is never read or followed.
//
// Concurrency: one launcher runs per product and user (launcher/instance), so
// nothing else writes these folders meanwhile; each product calls these from
// its engine bootstrap thread only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "launcher/run.hpp"
#include "platform/file_tree.hpp"

namespace orv::engine {

// An earlier version's record of an unfinished unpacking, in the copy's place.
inline constexpr const char* kUnpackingRecord = ".unpacking";
// How a staging folder's name begins, in the "ollama" folder.
inline constexpr const char* kStagingPrefix = ".unpacking-";
// How a landing folder's name begins, in the "ollama" folder.
inline constexpr const char* kLandingPrefix = ".landing-";

// Where a product's engine copy lands.
struct CopyPlace {
    // The product's "ollama" folder: staging folders are made here.
    std::string ollama_dir;
    // `ollama_dir` itself, the copy's entries beside the launcher's names
    // (Pennaro, Chorvin); or a folder of the copy's own inside it, which the
    // copy replaces whole (Tallyra's runtime folder).
    std::string folder;
    // The launcher's own names in `folder`.
    std::vector<std::string> reserved;

    bool own_folder() const { return folder != ollama_dir; }
};

// Tallyra's: the copy is the folder `runtime`, inside the "ollama" folder.
CopyPlace own_folder_place(const std::string& runtime);
// Pennaro's and Chorvin's: the copy's entries land in `ollama_dir` beside
// launcher_files_in_ollama_dir().
CopyPlace beside_launcher_files(const std::string& ollama_dir);

// A top-level name that a copy may not bring into `place`: one of the
// launcher's, the earlier record's, a staging folder's or a landing
// folder's.
bool launcher_name(const CopyPlace& place, std::string_view name);

// Removes what unpackings that never finished left: puts the earlier copy of
// every landing folder back, then removes every staging folder and the copy
// of an earlier record (see above). True when there was any; the error says,
// in the product's spelling, what could not be removed or put back. The
// renames go through `rename`.
Result<bool> clear_unfinished_unpacking(const CopyPlace& place, const launcher::Product& product,
                                        const platform::RenameCall& rename = platform::system_rename);

// Clears as above and logs it; false when it could not be cleared, and then
// no copy in `place` may be reused.
bool clear_unfinished_copy(const launcher::ProductRun& run, const CopyPlace& place);

// A product's search for the engine executable below a folder.
using ExecutableSearch = std::function<std::optional<std::string>(const std::string& folder)>;

// One unpacking under way.
struct Unpacking {
    // Its staging folder, where the unpacker writes.
    std::string staging;
    // The entry of the copy's place holding the executable that the earlier
    // copy there has, as the product's search found it before the staging
    // folder existed; empty for none.
    std::string earlier_holder;
};

// Clears as above, then notes where the earlier copy's executable is (with
// `search`, in a shared place) and makes a fresh staging folder (mode 0700)
// for one unpacking.
Result<Unpacking> begin_unpacking(const CopyPlace& place, const launcher::Product& product,
                                  const ExecutableSearch& search = {});

// One rename of a landing: an entry of the earlier copy out of the copy's
// place, or an entry of the new copy into it.
struct LandingMove {
    enum class Way { Out, In };
    Way way = Way::In;
    std::string name;
    bool operator==(const LandingMove&) const = default;
};

// The renames that land a copy whose top-level entries are `staged` in a
// place that holds `present` (its top-level names): the earlier copy's entry
// `earlier_holder` (the one holding its executable; empty for none) out
// first, then every present entry the copy replaces, then the copy's entries
// in name order with `new_holder` (the one holding its executable) last.
// The launcher's names are never moved. A crash after any of these renames
// leaves either no executable to find or the whole new copy.
std::vector<LandingMove> landing_moves(std::vector<std::string> staged, const std::string& new_holder,
                                       const std::string& earlier_holder, const std::vector<std::string>& present,
                                       const CopyPlace& place);

// Moves the judged copy in the unpacking's staging folder into `place`, then
// removes the staging folder and whatever the copy replaced. Tallyra's
// runtime folder is swapped with the staging folder where the file system
// can, else moved out into a landing folder before the copy moves in; in a
// shared place the renames are those of landing_moves, the new copy's holder
// found with `search`, the entries moved out kept in a landing folder. On a
// failure the earlier copy is put back where it was and the staging folder
// is removed; what cannot be put back or removed at once waits for the next
// start. The renames go through `rename`.
Status finish_unpacking(const CopyPlace& place, const Unpacking& unpacking, const ExecutableSearch& search,
                        const launcher::Product& product,
                        const platform::RenameCall& rename = platform::system_rename);

// Removes the staging folder of an unpacking that failed; what cannot be
// removed waits for the next start.
void abandon_unpacking(const std::string& staging);

// The launcher's own files in the data folder's "ollama" folder, which an
// engine unpacked there never writes, links to or removes.
std::vector<std::string> launcher_files_in_ollama_dir();

}  // namespace orv::engine
