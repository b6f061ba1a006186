#include "engine/unfinished.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/status.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using platform::OwnedFd;

std::string cause(int err, const launcher::Product& product) { return platform::os_cause(err, product.accents); }

std::string not_removed(const platform::RemovalFailure& failure, const launcher::Product& product) {
    return "no se pudo eliminar " + failure.path + ": " + cause(failure.error, product);
}

std::string unreadable(const std::string& folder, int err, const launcher::Product& product) {
    return "no se pudo leer la carpeta " + folder + ": " + cause(err, product);
}

bool is_staging_name(std::string_view name) {
    return name.size() > std::strlen(kStagingPrefix) && name.starts_with(kStagingPrefix);
}

std::string last_name(const std::string& path) { return fs::path(path).lexically_normal().filename().string(); }

// A fresh folder in the "ollama" folder whose name begins with `prefix`,
// mode 0700: its path.
Result<std::string> make_folder(const CopyPlace& place, const char* prefix, const launcher::Product& product) {
    std::string path = platform::join_path(place.ollama_dir, std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(path.data()))
        return fail("no se pudo crear la carpeta de " + launcher::spelled(product, "extraccion", "extracción") +
                    " en " + place.ollama_dir + ": " + cause(errno, product));
    return path;
}

// A fresh staging folder: its path.
Result<std::string> make_staging(const CopyPlace& place, const launcher::Product& product) {
    return make_folder(place, kStagingPrefix, product);
}

std::string not_moved(const std::string& source, const std::string& target, int err,
                      const launcher::Product& product) {
    return "no se pudo mover " + source + " a " + target + ": " + cause(err, product);
}

// Moves `name` of the folder open at `from_fd` (spelled `from`) to `to` in
// the folder open at `into_fd` (spelled `into`), never onto anything there.
// A folder is opened to its owner first: moving it rewrites its "..".
Status move_entry(int from_fd, const std::string& from, const std::string& name, int into_fd, const std::string& into,
                  const std::string& to, const launcher::Product& product,
                  const platform::RenameCall& rename = platform::system_rename) {
    int err = platform::open_to_owner(from_fd, name);
    if (err == 0) err = platform::rename_no_replace(from_fd, name, into_fd, to, rename);
    if (err) return fail(not_moved(platform::join_path(from, name), platform::join_path(into, to), err, product));
    return success();
}

// A landing folder's parts (see engine/unfinished.hpp).
constexpr const char* kEarlier = "earlier";
constexpr const char* kIncoming = "incoming";

// A name that a landing moves in `place`: the copy's own folder (Tallyra),
// or an entry beside the launcher's names.
bool landed_name(const CopyPlace& place, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    return place.own_folder() ? name == last_name(place.folder) : !launcher_name(place, name);
}

// The names in `part` of the landing folder open at `aside_fd` (spelled
// `aside`), with the part open in `part_fd`; none when the part was never
// made.
Status landing_part(int aside_fd, const std::string& aside, const char* part, OwnedFd& part_fd,
                    std::vector<std::string>& names, const launcher::Product& product) {
    part_fd = platform::open_folder_at(aside_fd, part);
    if (part_fd.fd < 0) {
        if (errno == ENOENT) return success();
        return fail(unreadable(platform::join_path(aside, part), errno, product));
    }
    if (int err = platform::list_names(part_fd.fd, names))
        return fail(unreadable(platform::join_path(aside, part), err, product));
    std::sort(names.begin(), names.end());
    return success();
}

// Puts back the earlier copy that the landing folder `aside` (a name in the
// "ollama" folder, open at `ollama_fd`) kept: what the new copy brought in
// goes, the earlier entries move back to their names, then the landing
// folder goes. On a failure the landing folder stays for the next start.
Status put_back_earlier(const CopyPlace& place, int ollama_fd, const std::string& aside,
                        const launcher::Product& product, const platform::RenameCall& rename) {
    const std::string aside_path = platform::join_path(place.ollama_dir, aside);
    OwnedFd top = platform::open_folder_at(ollama_fd, aside);
    if (top.fd < 0) return fail(unreadable(aside_path, errno, product));

    OwnedFd incoming;
    std::vector<std::string> brought;
    if (Status read = landing_part(top.fd, aside_path, kIncoming, incoming, brought, product); !read) return read;
    for (const auto& name : brought) {
        if (!landed_name(place, name)) continue;
        if (auto failure = platform::remove_tree(ollama_fd, place.ollama_dir, name))
            return fail(not_removed(*failure, product));
    }
    // Before anything moves back: a put-back cut short must never take an
    // earlier entry for one the new copy brought.
    if (auto failure = platform::remove_tree(top.fd, aside_path, kIncoming)) return fail(not_removed(*failure, product));
    OwnedFd earlier;
    std::vector<std::string> kept;
    if (Status read = landing_part(top.fd, aside_path, kEarlier, earlier, kept, product); !read) return read;
    const std::string earlier_path = platform::join_path(aside_path, kEarlier);
    for (const auto& name : kept) {
        if (!landed_name(place, name)) continue;
        if (Status back = move_entry(earlier.fd, earlier_path, name, ollama_fd, place.ollama_dir, name, product, rename);
            !back)
            return back;
    }
    if (auto failure = platform::remove_tree(ollama_fd, place.ollama_dir, aside))
        return fail(not_removed(*failure, product));
    return success();
}

bool present(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The top-level entry of `folder` that holds `found`; empty for none.
std::string holding_entry(const std::string& folder, const std::optional<std::string>& found) {
    if (!found) return {};
    const fs::path relative = fs::path(*found).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    if (relative.empty()) return {};
    const std::string top = relative.begin()->string();
    return top == "." || top == ".." ? std::string() : top;
}

// An earlier version's record in the copy's place: that copy is moved whole
// into a new staging folder (removed with the others), the record last. True
// when there was one.
Result<bool> move_out_earlier_copy(const CopyPlace& place, int ollama_fd, const launcher::Product& product,
                                   const platform::RenameCall& rename) {
    const std::string record = platform::join_path(place.folder, kUnpackingRecord);
    struct stat st {};
    if (::lstat(record.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail("no se pudo leer " + record + ": " + cause(errno, product));
    }
    auto staging = make_staging(place, product);
    if (!staging) return fail(staging.error());
    OwnedFd into = platform::open_folder(staging.value());
    if (into.fd < 0) return fail(unreadable(staging.value(), errno, product));

    if (place.own_folder()) {
        // The folder is the copy, the record with it.
        const std::string name = last_name(place.folder);
        if (Status moved = move_entry(ollama_fd, place.ollama_dir, name, into.fd, staging.value(), name, product,
                                      rename);
            !moved)
            return fail(moved.error());
        return true;
    }
    std::vector<std::string> names;
    if (int err = platform::list_names(ollama_fd, names)) return fail(unreadable(place.ollama_dir, err, product));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (launcher_name(place, name)) continue;
        if (Status moved = move_entry(ollama_fd, place.folder, name, into.fd, staging.value(), name, product, rename);
            !moved)
            return fail(moved.error());
    }
    // The record goes last: a clearing cut short is taken up again next time.
    if (Status moved = move_entry(ollama_fd, place.folder, kUnpackingRecord, into.fd, staging.value(),
                                  kUnpackingRecord, product, rename);
        !moved)
        return fail(moved.error());
    return true;
}

}  // namespace

CopyPlace own_folder_place(const std::string& runtime) {
    const fs::path folder = fs::path(runtime).lexically_normal();
    return CopyPlace{folder.parent_path().string(), folder.string(), {}};
}

CopyPlace beside_launcher_files(const std::string& ollama_dir) {
    return CopyPlace{ollama_dir, ollama_dir, launcher_files_in_ollama_dir()};
}

bool launcher_name(const CopyPlace& place, std::string_view name) {
    if (name == kUnpackingRecord || name.starts_with(kStagingPrefix) || name.starts_with(kLandingPrefix)) return true;
    return std::find(place.reserved.begin(), place.reserved.end(), name) != place.reserved.end();
}

Result<bool> clear_unfinished_unpacking(const CopyPlace& place, const launcher::Product& product,
                                        const platform::RenameCall& rename) {
    OwnedFd ollama = platform::open_folder(place.ollama_dir);
    if (ollama.fd < 0) {
        if (errno == ENOENT) return false;  // nothing was ever unpacked here
        return fail(unreadable(place.ollama_dir, errno, product));
    }
    std::vector<std::string> names;
    if (int err = platform::list_names(ollama.fd, names)) return fail(unreadable(place.ollama_dir, err, product));
    std::sort(names.begin(), names.end());
    // A landing cut short: its earlier copy goes back before anything else.
    bool found = false;
    for (const auto& name : names) {
        if (!name.starts_with(kLandingPrefix)) continue;
        found = true;
        if (Status back = put_back_earlier(place, ollama.fd, name, product, rename); !back) return fail(back.error());
    }

    auto earlier = move_out_earlier_copy(place, ollama.fd, product, rename);
    if (!earlier) return fail(earlier.error());
    found = found || earlier.value();

    names.clear();
    if (int err = platform::list_names(ollama.fd, names)) return fail(unreadable(place.ollama_dir, err, product));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!is_staging_name(name)) continue;
        found = true;
        if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, name))
            return fail(not_removed(*failure, product));
    }
    return found;
}

bool clear_unfinished_copy(const launcher::ProductRun& run, const CopyPlace& place) {
    auto cleared = clear_unfinished_unpacking(place, *run.product);
    if (!cleared) {
        launcher::log_line(run, "No se pudo eliminar la copia incompleta de Ollama: " + cleared.error());
        return false;
    }
    if (cleared.value()) launcher::log_line(run, "Extraccion de Ollama sin terminar; copia incompleta eliminada");
    return true;
}

Result<Unpacking> begin_unpacking(const CopyPlace& place, const launcher::Product& product,
                                  const ExecutableSearch& search) {
    auto cleared = clear_unfinished_unpacking(place, product);
    if (!cleared) return fail(cleared.error());
    Unpacking unpacking;
    // Before the staging folder exists, the search cannot find the new copy instead.
    if (search && !place.own_folder()) unpacking.earlier_holder = holding_entry(place.folder, search(place.folder));
    auto staging = make_staging(place, product);
    if (!staging) return fail(staging.error());
    unpacking.staging = staging.value();
    return unpacking;
}

std::vector<LandingMove> landing_moves(std::vector<std::string> staged, const std::string& new_holder,
                                       const std::string& earlier_holder, const std::vector<std::string>& present,
                                       const CopyPlace& place) {
    auto there = [&present](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    std::vector<LandingMove> moves;
    // The earlier copy stops counting before anything else changes.
    if (!earlier_holder.empty() && there(earlier_holder) && !launcher_name(place, earlier_holder))
        moves.push_back({LandingMove::Way::Out, earlier_holder});
    std::sort(staged.begin(), staged.end());
    for (const auto& name : staged)
        if (name != earlier_holder && there(name) && !launcher_name(place, name))
            moves.push_back({LandingMove::Way::Out, name});
    // The new copy starts counting with its last rename.
    std::stable_partition(staged.begin(), staged.end(), [&](const std::string& n) { return n != new_holder; });
    for (const auto& name : staged)
        if (!launcher_name(place, name)) moves.push_back({LandingMove::Way::In, name});
    return moves;
}

Status finish_unpacking(const CopyPlace& place, const Unpacking& unpacking, const ExecutableSearch& search,
                        const launcher::Product& product, const platform::RenameCall& rename) {
    const std::string& staging = unpacking.staging;
    OwnedFd ollama = platform::open_folder(place.ollama_dir);
    if (ollama.fd < 0) {
        const int err = errno;
        abandon_unpacking(staging);
        return fail(unreadable(place.ollama_dir, err, product));
    }
    const std::string staged = last_name(staging);
    auto give_up = [&](const Status& failure) {
        abandon_unpacking(staging);
        return failure;
    };

    // The renames, and where each new entry comes from: Tallyra's copy is
    // the staging folder itself, a shared place's are its entries.
    std::vector<LandingMove> moves;
    OwnedFd from;
    if (place.own_folder()) {
        const std::string name = last_name(place.folder);
        if (present(ollama.fd, name)) {
            // Where the file system can, the two copies trade names in one step.
            const int err = platform::exchange_names(ollama.fd, staged, ollama.fd, name, rename);
            if (err == 0) {
                if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, staged))
                    return fail(not_removed(*failure, product));
                return success();
            }
            if (!platform::rename_flags_refused(err)) return give_up(fail(not_moved(staging, place.folder, err, product)));
            moves.push_back({LandingMove::Way::Out, name});
        }
        moves.push_back({LandingMove::Way::In, name});
    } else {
        from = platform::open_folder(staging);
        if (from.fd < 0) return give_up(fail(unreadable(staging, errno, product)));
        std::vector<std::string> entries;
        if (int err = platform::list_names(from.fd, entries)) return give_up(fail(unreadable(staging, err, product)));
        std::vector<std::string> in_place;
        if (int err = platform::list_names(ollama.fd, in_place))
            return give_up(fail(unreadable(place.folder, err, product)));
        const std::string new_holder = search ? holding_entry(staging, search(staging)) : std::string();
        moves = landing_moves(entries, new_holder, unpacking.earlier_holder, in_place, place);
    }
    auto move_in = [&](const std::string& name) {
        return place.own_folder()
                   ? move_entry(ollama.fd, place.ollama_dir, staged, ollama.fd, place.ollama_dir, name, product, rename)
                   : move_entry(from.fd, staging, name, ollama.fd, place.folder, name, product, rename);
    };

    // One rename that replaces nothing needs no landing folder: when it
    // fails, nothing has changed.
    const bool moves_out = std::any_of(moves.begin(), moves.end(),
                                       [](const LandingMove& m) { return m.way == LandingMove::Way::Out; });
    if (moves.size() <= 1 && !moves_out) {
        if (!moves.empty()) {
            if (Status in = move_in(moves.front().name); !in) return give_up(in);
        }
        if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, staged))
            return fail(not_removed(*failure, product));
        return success();
    }

    auto made = make_folder(place, kLandingPrefix, product);
    if (!made) return give_up(fail(made.error()));
    const std::string aside = made.value();
    const std::string aside_name = last_name(aside);
    // Any failure from here on puts the earlier copy back; when even that
    // fails, the landing folder waits for the next start.
    auto put_back = [&](const Status& failure) {
        if (Status back = put_back_earlier(place, ollama.fd, aside_name, product, rename); !back)
            return give_up(fail(failure.error() + "; " + back.error()));
        return give_up(failure);
    };
    OwnedFd aside_fd = platform::open_folder(aside);
    if (aside_fd.fd < 0) return put_back(fail(unreadable(aside, errno, product)));
    auto made_in = [&](int dir_fd, const std::string& dir, const std::string& name) -> Status {
        if (::mkdirat(dir_fd, name.c_str(), 0700) != 0)
            return fail("no se pudo crear " + platform::join_path(dir, name) + ": " + cause(errno, product));
        return success();
    };

    // One part of the landing folder, made and opened.
    auto part_of_aside = [&](const char* name, OwnedFd& fd, std::string& path) -> Status {
        if (Status made = made_in(aside_fd.fd, aside, name); !made) return made;
        path = platform::join_path(aside, name);
        fd = platform::open_folder_at(aside_fd.fd, name);
        if (fd.fd < 0) return fail(unreadable(path, errno, product));
        return success();
    };

    OwnedFd earlier;
    std::string earlier_path;
    if (Status part = part_of_aside(kEarlier, earlier, earlier_path); !part) return put_back(part);
    for (const LandingMove& move : moves) {
        if (move.way != LandingMove::Way::Out) continue;
        if (Status out = move_entry(ollama.fd, place.ollama_dir, move.name, earlier.fd, earlier_path, move.name,
                                    product, rename);
            !out)
            return put_back(out);
    }
    // Every name the new copy brings is noted before the first comes in.
    OwnedFd incoming;
    std::string incoming_path;
    if (Status part = part_of_aside(kIncoming, incoming, incoming_path); !part) return put_back(part);
    for (const LandingMove& move : moves) {
        if (move.way != LandingMove::Way::In) continue;
        if (Status noted = made_in(incoming.fd, incoming_path, move.name); !noted) return put_back(noted);
    }
    for (const LandingMove& move : moves) {
        if (move.way != LandingMove::Way::In) continue;
        if (Status in = move_in(move.name); !in) return put_back(in);
    }

    // The new copy is whole in place: the landing folder stops counting in
    // one rename, onto a fresh empty staging folder that any start removes.
    auto spent = make_staging(place, product);
    if (!spent) return put_back(fail(spent.error()));
    const std::string spent_name = last_name(spent.value());
    if (const int err = rename(ollama.fd, aside_name, ollama.fd, spent_name, 0); err != 0) {
        (void)platform::remove_tree(ollama.fd, place.ollama_dir, spent_name);
        return put_back(fail(not_moved(aside, spent.value(), err, product)));
    }
    // What is left goes: the staging folder, then the earlier copy.
    if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, staged))
        return fail(not_removed(*failure, product));
    if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, spent_name))
        return fail(not_removed(*failure, product));
    return success();
}

void abandon_unpacking(const std::string& staging) { (void)platform::remove_tree(staging); }

std::vector<std::string> launcher_files_in_ollama_dir() {
    return {"owned.pid", "active_profile.json", "active_model.txt", "models", "download", "cache"};
}

}  // namespace orv::engine
